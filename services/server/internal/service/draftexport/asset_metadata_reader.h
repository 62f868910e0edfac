// AssetMetadataReader: the draft writer's metadata reader during an export. It asks its
// fallback (ffprobe) first and, when that fails (ffprobe is not installed, say), answers
// the facts the media library stored for exactly that file.
//
//   AssetMetadataReader reader(ffprobe, {{"/m/a.mp4", {4500000, 1080, 1920}}});
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "packages/jianyingdraft/metadata_reader.h"
#include "services/server/internal/service/media/media_asset.h"

namespace pluvo::service::draftexport {

class AssetMetadataReader final : public jianyingdraft::MetadataReader {
 public:
  AssetMetadataReader(std::shared_ptr<const jianyingdraft::MetadataReader> fallback,
                      std::map<std::string, jianyingdraft::VideoMetadata> by_path);

  // "video metadata is unavailable" when neither knows the file.
  [[nodiscard]] Result<jianyingdraft::VideoMetadata> Probe(const Context& ctx,
                                                           const std::string& path) const override;

 private:
  std::shared_ptr<const jianyingdraft::MetadataReader> fallback_;
  std::map<std::string, jianyingdraft::VideoMetadata> by_path_;
};

// The stored duration, width and height of an asset when all three are known.
[[nodiscard]] std::optional<jianyingdraft::VideoMetadata> MetadataFromAsset(
    const media::MediaAsset& asset);

}  // namespace pluvo::service::draftexport
