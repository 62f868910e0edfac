// The image thumbnail service: any local image becomes a cached JPEG no larger than
// MaxDimension on its longest side (EXIF orientation applied, transparency on white) with
// its palette colour. Entries are keyed by the source's path, size, time and the options,
// so a changed source gets a new entry; renders run one per key at a time within the
// process-wide preview slots, and a cache hit decodes nothing.
//
//   auto thumbs = imagepreview::NewService(paths.ImageThumbnailCacheDir(), 960, 80);
//   PLUVO_ASSIGN_OR_RETURN(auto leased, thumbs->GenerateLeased(ctx, source_path));
//   Serve(leased.result.file_path);
//   leased.release();   // after the file was read
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/platform/previewwork/previewwork.h"
#include "services/server/internal/service/imagepreview/key_locks.h"
#include "services/server/internal/service/imagepreview/palette.h"

namespace pluvo::service::imagepreview {

struct Options {
  int max_dimension = 960;  // the longest side of a thumbnail, in pixels
  int jpeg_quality = 80;    // 1 to 100
};

struct Result {
  std::string file_path;  // the cached JPEG, absolute
  std::string mime_type;  // "image/jpeg"
  std::string etag;       // the cache key in double quotes
  Time mod_time;          // the source's modification time
  bool cache_hit = false;
  std::string palette_color;
  int palette_version = 0;
  int width = 0;  // the source's size after orientation
  int height = 0;
};

// Ends a lease on the cache directory; further calls do nothing.
using Release = std::function<void()>;

struct Leased {
  Result result;
  Release release;
};

// The slots every service of the process shares: previewwork::MachineForegroundSlots()
// renders at a time for requests, 1 for background work (previewwork::Background).
const platform::previewwork::Slots& SharedSlots();

class Service {
 public:
  Service(std::string cache_dir, Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& cache_dir() const { return cache_dir_; }
  const Options& options() const { return options_; }

  // The thumbnail of source_path, rendered when absent, while a lease keeps cleanup away
  // from the cache directory: call release once FilePath has been read. On error nothing
  // stays held.
  [[nodiscard]] pluvo::Result<Leased> GenerateLeased(const Context& ctx,
                                                     const std::string& source_path);
  // Removes what a kill left of the cache's writes; called once as the process starts,
  // before any thumbnail is rendered.
  void RemoveInterruptedWrites() const;

  // GenerateLeased with a background context, the lease released before returning (the
  // file may be removed by a later cleanup).
  [[nodiscard]] pluvo::Result<Result> Generate(const std::string& source_path);

 private:
  pluvo::Result<Result> GenerateResult(const Context& ctx, const std::string& source_path);

  std::string cache_dir_;
  Options options_;
  internal::KeyLocks locks_;
};

// Trims the directory; a maximum dimension below 1 is 960, a quality below 1 is 80 and
// one above 100 is 100.
[[nodiscard]] std::shared_ptr<Service> NewService(std::string_view cache_dir, int max_dimension,
                                                  int jpeg_quality);

}  // namespace pluvo::service::imagepreview
