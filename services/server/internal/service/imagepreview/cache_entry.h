// Files of one thumbnail cache entry: the key naming it, the JPEG and its palette sidecar,
// each published whole by a rename so that readers see nothing or a complete file.
//
//   std::string k = internal::CacheKey(path, size, mtime_ns, 960, 80);
//   std::string jpg = internal::ThumbnailPath(cache_dir, k);   // <dir>/<k[0:2]>/<k>.jpg
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "services/server/internal/service/imagepreview/palette.h"

namespace pluvo::service::imagepreview::internal {

// Names what a thumbnail is made of; a change of rendering changes every key.
inline constexpr char kCacheRecipe[] = "jpeg-white-catmullrom-exif-v2";

// Lowercase hexadecimal SHA-256 of the recipe, the cleaned absolute source path, its size,
// its modification time in nanoseconds and the two options, one per line.
[[nodiscard]] std::string CacheKey(std::string_view source_path, int64_t size, int64_t mtime_ns,
                                   int max_dimension, int jpeg_quality);

[[nodiscard]] std::string ThumbnailPath(const std::string& cache_dir, const std::string& key);
[[nodiscard]] std::string PalettePath(const std::string& thumbnail_path);

// A regular file (links followed) of more than 0 bytes.
[[nodiscard]] bool CachedFileValid(const std::string& path);

// The sidecar's palette when it reads, parses, has the current version, a valid colour
// and positive sizes.
[[nodiscard]] std::optional<Palette> ReadCachedPalette(const std::string& thumbnail_path);

// Writes the sidecar atomically beside the thumbnail; refuses ("invalid image palette")
// anything ReadCachedPalette would not accept.
[[nodiscard]] Error WriteCachedPalette(const std::string& thumbnail_path, const Palette& palette);

// Writes the JPEG atomically (0600, the directory 0700), dated with the source's
// modification time. Losing the rename to a concurrent writer that already published a
// valid file counts as success.
[[nodiscard]] Error PublishThumbnail(const std::string& thumbnail_path, std::string_view jpeg,
                                     int64_t source_mtime_ns);

// The temporary files a thumbnail and its palette are written as in their shard directory
// before the rename: ".thumbnail-" or ".palette-", mkstemps' six letters or digits, then
// ".jpg" or ".json".
[[nodiscard]] bool IsCacheTempName(std::string_view name);

}  // namespace pluvo::service::imagepreview::internal
