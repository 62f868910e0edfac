// AssetAnalysis: what the asset-library tools learn of a stored asset file (size,
// duration, dominant colours, modification time), as MediaAssets::AnalyzeCatalogAsset
// answers it, cached per asset while the file stays the same.
//
//   PLUVO_ASSIGN_OR_RETURN(media::AssetAnalysis a, media.AnalyzeCatalogAsset(ctx, record));
//   a.colors;   // {"#1C222B", ...}, most frequent first
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/time_text.h"

namespace pluvo::service::media {

struct AssetAnalysis {
  int64_t width = 0;
  int64_t height = 0;
  double duration_seconds = 0;
  std::vector<std::string> colors;  // at most eight "#RRGGBB"
  std::string modified_at;          // the file's modification time, RFC 3339 in UTC

  bool operator==(const AssetAnalysis&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("width", &AssetAnalysis::width, json::kOmitEmpty),
      json::Field("height", &AssetAnalysis::height, json::kOmitEmpty),
      json::Field("durationSeconds", &AssetAnalysis::duration_seconds, json::kOmitEmpty),
      json::Field("colors", &AssetAnalysis::colors, json::kOmitEmpty),
      json::Field("modifiedAt", &AssetAnalysis::modified_at, json::kOmitEmpty));
};

// One analysed file: valid while the path, the size and the modification time agree.
struct CachedAssetAnalysis {
  std::string path;
  int64_t size = 0;
  int64_t modified_ns = 0;
  AssetAnalysis result;
};

}  // namespace pluvo::service::media
