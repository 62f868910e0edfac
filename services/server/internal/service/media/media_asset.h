// MediaAsset: the media record other subsystems see, made from one library_assets row,
// with the options of saves and lists and the in-memory filter of lists.
//
//   media::MediaAsset a = media::MediaAssetFromModel(row, download_path, poster_path);
//   auto pngs = media::FilterMediaAssets(assets, "image", "png");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/repository/assetcatalog/models.h"

namespace pluvo::service::media {

struct MediaAsset {
  std::string storage_kind;
  std::string id;
  std::string kind;
  std::string filename;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::string url;
  std::string source_url;
  std::string content_hash;  // never serialised
  std::string project_id;
  std::string source;
  std::string conversation_id;
  std::string section_id;
  std::string relative_path;
  std::string download_path;
  double duration_seconds = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string poster_url;
  std::string palette_color;
  int64_t palette_version = 0;
  std::string metadata_status;
  std::string metadata_error;
  std::string metadata_updated_at;
  std::string storage_status;
  std::string storage_error;
  std::string created_at;
  std::string updated_at;
  std::string file_path;    // never serialised
  std::string poster_path;  // never serialised

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("storageKind", &MediaAsset::storage_kind, json::kOmitEmpty),
      json::Field("id", &MediaAsset::id), json::Field("kind", &MediaAsset::kind),
      json::Field("filename", &MediaAsset::filename),
      json::Field("mimeType", &MediaAsset::mime_type),
      json::Field("sizeBytes", &MediaAsset::size_bytes), json::Field("url", &MediaAsset::url),
      json::Field("sourceUrl", &MediaAsset::source_url, json::kOmitEmpty),
      json::Field("projectId", &MediaAsset::project_id, json::kOmitEmpty),
      json::Field("source", &MediaAsset::source, json::kOmitEmpty),
      json::Field("conversationId", &MediaAsset::conversation_id, json::kOmitEmpty),
      json::Field("sectionId", &MediaAsset::section_id, json::kOmitEmpty),
      json::Field("relativePath", &MediaAsset::relative_path, json::kOmitEmpty),
      json::Field("downloadPath", &MediaAsset::download_path, json::kOmitEmpty),
      json::Field("durationSeconds", &MediaAsset::duration_seconds, json::kOmitEmpty),
      json::Field("width", &MediaAsset::width, json::kOmitEmpty),
      json::Field("height", &MediaAsset::height, json::kOmitEmpty),
      json::Field("posterUrl", &MediaAsset::poster_url, json::kOmitEmpty),
      json::Field("paletteColor", &MediaAsset::palette_color, json::kOmitEmpty),
      json::Field("paletteVersion", &MediaAsset::palette_version, json::kOmitEmpty),
      json::Field("metadataStatus", &MediaAsset::metadata_status, json::kOmitEmpty),
      json::Field("metadataError", &MediaAsset::metadata_error, json::kOmitEmpty),
      json::Field("metadataUpdatedAt", &MediaAsset::metadata_updated_at, json::kOmitEmpty),
      json::Field("storageStatus", &MediaAsset::storage_status, json::kOmitEmpty),
      json::Field("storageError", &MediaAsset::storage_error, json::kOmitEmpty),
      json::Field("createdAt", &MediaAsset::created_at),
      json::Field("updatedAt", &MediaAsset::updated_at));
};

struct MediaAssetsResponse {
  std::vector<MediaAsset> assets;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assets", &MediaAssetsResponse::assets));
};

struct MediaAssetListOptions {
  std::string project_id;
  bool project_only = false;
};

struct MediaAssetSaveOptions {
  std::string operation_id;
  std::string folder_id;
  std::string policy;
  std::string project_id;
  std::string source;
  std::string conversation_id;
  std::string section_id;
  std::string filename;
};

// The record of a row; the two paths are the row's rel_path and poster_rel_path resolved
// by the facade.
[[nodiscard]] MediaAsset MediaAssetFromModel(const repository::assetcatalog::AssetModel& row,
                                             std::string file_path, std::string poster_path);

// The assets of the kind ("all" or empty: any) whose name, source URL, relative path or
// type holds the query, both without regard to case, in input order.
[[nodiscard]] std::vector<MediaAsset> FilterMediaAssets(const std::vector<MediaAsset>& assets,
                                                        std::string_view kind,
                                                        std::string_view query);

// The origin words a record keeps; everything else is "generation".
[[nodiscard]] std::string NormalizeMediaAssetSource(std::string_view source);
// The options as scoped finds compare them: a clean project id, a known source word and a
// conversation id made one path segment.
[[nodiscard]] MediaAssetSaveOptions NormalizeMediaAssetSaveOptions(MediaAssetSaveOptions options);

// "image", "video", "audio" or "text" stem (else "asset") with the type's extension.
[[nodiscard]] std::string DefaultAssetFilename(std::string_view kind, std::string_view mime_type);

}  // namespace pluvo::service::media
