/*
 * Answers metadata requests from a live probe, or from a map of stored facts when the probe fails
 * or there is none. The map is matched on the exact path string, and the probe's own error is
 * dropped. MetadataFromAsset turns a library asset into the same kind of value.
 */
#include "services/server/internal/service/draftexport/asset_metadata_reader.h"

#include <climits>
#include <cmath>
#include <utility>

namespace pluvo::service::draftexport {

namespace writer = ::pluvo::jianyingdraft;

AssetMetadataReader::AssetMetadataReader(std::shared_ptr<const writer::MetadataReader> fallback,
                                         std::map<std::string, writer::VideoMetadata> by_path)
    : fallback_(std::move(fallback)), by_path_(std::move(by_path)) {}

Result<writer::VideoMetadata> AssetMetadataReader::Probe(const Context& ctx,
                                                         const std::string& path) const {
  if (fallback_) {
    Result<writer::VideoMetadata> probed = fallback_->Probe(ctx, path);
    if (probed.ok()) return probed;
  }
  auto it = by_path_.find(path);
  if (it != by_path_.end()) return it->second;
  return Error("video metadata is unavailable");
}

std::optional<writer::VideoMetadata> MetadataFromAsset(const media::MediaAsset& asset) {
  // Written as a negated comparison so that a NaN duration is refused as well.
  if (!(asset.duration_seconds > 0) || asset.width <= 0 || asset.height <= 0 ||
      asset.width > INT_MAX || asset.height > INT_MAX) {
    return std::nullopt;
  }
  const double micros = std::round(asset.duration_seconds * 1000000);
  // A tiny duration such as 0.0000004 s rounds to 0 and is refused, while 4.5 s gives 4500000. The
  // upper bound keeps the cast within int64_t.
  if (!(micros > 0) || micros > 9.2e18) return std::nullopt;
  return writer::VideoMetadata{static_cast<int64_t>(micros), static_cast<int>(asset.width),
                               static_cast<int>(asset.height)};
}

}  // namespace pluvo::service::draftexport
