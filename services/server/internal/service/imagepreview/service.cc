/*
 * Maps a source image to a cached JPEG and a palette sidecar, and renders only when the cache
 * cannot answer. GenerateLeased borrows the cache directory and calls GenerateResult, which
 * inspects the source, derives the key and looks in the cache before it waits for anything. A miss
 * takes the key's lock, then a process-wide slot, and looks again after each wait. Render
 * publishes the JPEG first and the sidecar is written after it, so a thumbnail without a usable
 * palette is a state the code expects and repairs.
 */
#include "services/server/internal/service/imagepreview/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/platform/filecache/filecache.h"
#include "services/server/internal/service/imagepreview/cache_entry.h"
#include "services/server/internal/service/imagepreview/errors.h"
#include "services/server/internal/service/imagepreview/image_decoder.h"
#include "services/server/internal/service/imagepreview/palette_math.h"

namespace pluvo::service::imagepreview {
namespace {

constexpr char kJpegType[] = "image/jpeg";

// What one stat call found; the cache key and the published thumbnail's time both come from this
// same snapshot.
struct SourceInfo {
  std::string path;  // cleaned, absolute
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Sorts bad input into kinds callers can tell apart: a blank path, one that cannot be resolved or
// something other than a regular file is ErrInvalidImageSource, an absent file is
// ErrImageSourceNotFound, and other stat failures keep their system error. stat follows symbolic
// links, so a link to a regular file is accepted.
pluvo::Result<SourceInfo> InspectSource(std::string_view raw) {
  std::string_view trimmed = strings::TrimSpace(raw);
  if (trimmed.empty()) return Errorf("%w: path is required", ErrInvalidImageSource);
  pluvo::Result<std::string> abs = filepath::Abs(trimmed);
  if (!abs.ok()) return Errorf("%w: resolving source path: %v", ErrInvalidImageSource, abs.error());
  SourceInfo info;
  info.path = filepath::Clean(*abs);
  struct stat st {};
  if (::stat(info.path.c_str(), &st) != 0) {
    int code = errno;
    if (code == ENOENT) return Errorf("%w: %s", ErrImageSourceNotFound, filepath::Base(info.path));
    return Errorf("inspecting image source: %w", SysError("stat", info.path, code));
  }
  if (!S_ISREG(st.st_mode))
    return Errorf("%w: source is not a regular file", ErrInvalidImageSource);
  info.size = st.st_size;
  info.mtime_ns = MtimeNanos(st);
  return info;
}

// The file can vanish between InspectSource and this open, so a missing file gets the same error
// as there. ErrInvalidImageSource passes through unwrapped, and other failures are prefixed with
// what.
pluvo::Result<internal::ImageSource> OpenSource(const std::string& path, std::string_view what) {
  pluvo::Result<internal::ImageSource> source = internal::ImageSource::OpenFile(path);
  if (source.ok()) return source;
  if (IsNotExist(source.error()))
    return Errorf("%w: %s", ErrImageSourceNotFound, filepath::Base(path));
  if (Is(source.error(), ErrInvalidImageSource)) return source.error();
  return Errorf("%s: %w", what, source.error());
}

// The oriented size from the header alone.
pluvo::Result<std::pair<int, int>> ImageDimensionsFile(const std::string& path) {
  pluvo::Result<internal::ImageSource> source = internal::ImageSource::OpenFile(path);
  if (!source.ok()) return Errorf("opening image dimensions: %w", source.error());
  PLUVO_ASSIGN_OR_RETURN(internal::ImageHeader header, internal::DecodePreviewConfig(*source));
  return std::make_pair(header.OrientedWidth(), header.OrientedHeight());
}

// Never enlarges; the short side is rounded to the nearest pixel and never 0.
std::pair<int, int> TargetSize(int w, int h, int m) {
  if (std::max(w, h) <= m) return {w, h};
  if (h > w) {
    return {std::max<int64_t>(1, (static_cast<int64_t>(w) * m + h / 2) / h), m};
  }
  // Adding half the divisor rounds: 300 x 200 at 64 gives (12800 + 150) / 300 = 43. For 5000 x 1
  // at 960 the division gives 0, which is raised to 1.
  return {m, std::max<int64_t>(1, (static_cast<int64_t>(h) * m + w / 2) / w)};
}

// Copies the size too, so the palette must already hold the source's oriented size rather than the
// thumbnail's.
void ApplyPalette(Result& result, const Palette& palette) {
  result.palette_color = palette.color;
  result.palette_version = palette.version;
  result.width = palette.width;
  result.height = palette.height;
}

// Leaves result untouched when it returns false, so the caller can go on filling it.
bool ApplyCachedPalette(Result& result) {
  std::optional<Palette> palette = internal::ReadCachedPalette(result.file_path);
  if (!palette) return false;
  ApplyPalette(result, *palette);
  return true;
}

// Renders the source into the thumbnail file and gives its palette, which is taken from
// the rendered thumbnail, with the source's oriented size.
pluvo::Result<Palette> Render(const std::string& thumbnail, const SourceInfo& info,
                              const Options& options) {
  PLUVO_ASSIGN_OR_RETURN(internal::ImageSource source,
                         OpenSource(info.path, "opening image source"));
  PLUVO_ASSIGN_OR_RETURN(internal::ImageHeader header, internal::DecodePreviewConfig(source));
  auto [w, h] = TargetSize(header.OrientedWidth(), header.OrientedHeight(), options.max_dimension);
  PLUVO_ASSIGN_OR_RETURN(internal::Pixels canvas, internal::RenderOnWhite(source, header, w, h));
  // Measured on the canvas before JPEG compression, whereas the sidecar repair in GenerateResult
  // measures the decoded JPEG; the two colours can differ slightly.
  PLUVO_ASSIGN_OR_RETURN(Palette palette, internal::PaletteFromImage(canvas));
  pluvo::Result<std::string> jpeg = internal::EncodeJpeg(canvas, options.jpeg_quality);
  if (!jpeg.ok()) return Errorf("encoding image preview: %w", jpeg.error());
  PLUVO_TRY(internal::PublishThumbnail(thumbnail, *jpeg, info.mtime_ns));
  // PaletteFromImage reported the canvas size, which is the scaled one.
  palette.width = header.OrientedWidth();
  palette.height = header.OrientedHeight();
  return palette;
}

}  // namespace

const platform::previewwork::Slots& SharedSlots() {
  // Thumbnails at once as the machine's cores and memory allow; background work keeps one.
  static const platform::previewwork::Slots slots(platform::previewwork::MachineForegroundSlots(),
                                                  1);
  return slots;
}

Service::Service(std::string cache_dir, Options options)
    : cache_dir_(std::move(cache_dir)), options_(options) {}

void Service::RemoveInterruptedWrites() const {
  if (cache_dir_.empty()) return;
  (void)RemoveInterruptedWritesIn(cache_dir_, ProcessStartTime(), &internal::IsCacheTempName,
                                  TempEntryKind::kFiles, 1);
}

// A directory of only whitespace becomes empty here, and GenerateLeased then refuses every call.
std::shared_ptr<Service> NewService(std::string_view cache_dir, int max_dimension,
                                    int jpeg_quality) {
  Options options;
  options.max_dimension = max_dimension < 1 ? 960 : max_dimension;
  options.jpeg_quality = jpeg_quality < 1 ? 80 : std::min(jpeg_quality, 100);
  return std::make_shared<Service>(std::string(strings::TrimSpace(cache_dir)), options);
}

pluvo::Result<Leased> Service::GenerateLeased(const Context& ctx, const std::string& source_path) {
  if (cache_dir_.empty()) return Error("image preview cache is unavailable");
  // Borrowed before the lookup, so that cleanup cannot remove a file between finding it and
  // handing it out.
  PLUVO_ASSIGN_OR_RETURN(platform::filecache::Release borrow,
                         platform::filecache::Borrow(ctx, cache_dir_));
  pluvo::Result<Result> result = GenerateResult(ctx, source_path);
  if (!result.ok()) {
    // The caller gets no Leased on failure, so the borrow has to end here.
    borrow();
    return result.error();
  }
  platform::filecache::Touch(result->file_path);
  // From here the caller owns the lease and must end it through release.
  return Leased{std::move(result).value(), std::move(borrow)};
}

pluvo::Result<Result> Service::Generate(const std::string& source_path) {
  PLUVO_ASSIGN_OR_RETURN(Leased leased, GenerateLeased(Context::Background(), source_path));
  leased.release();
  return std::move(leased.result);
}

// Looks for a complete entry up to three times: without a lock, after getting the key, and after
// getting a slot. Each wait may have let someone else finish the work. Errors from either wait,
// such as an ended ctx, are returned before anything is rendered.
pluvo::Result<Result> Service::GenerateResult(const Context& ctx, const std::string& source_path) {
  PLUVO_ASSIGN_OR_RETURN(SourceInfo info, InspectSource(source_path));
  std::string key = internal::CacheKey(info.path, info.size, info.mtime_ns, options_.max_dimension,
                                       options_.jpeg_quality);
  Result result;
  result.file_path = internal::ThumbnailPath(cache_dir_, key);
  result.mime_type = kJpegType;
  result.etag = "\"" + key + "\"";
  result.mod_time = Time::FromUnixNano(info.mtime_ns);
  // Assumed until a render proves otherwise; an entry whose sidecar alone was rebuilt still counts
  // as a hit.
  result.cache_hit = true;
  if (internal::CachedFileValid(result.file_path) && ApplyCachedPalette(result)) return result;

  // The key comes before the slot, so callers waiting for the same thumbnail do not use up slots
  // that other images could render in.
  PLUVO_ASSIGN_OR_RETURN(internal::KeyLocks::Release unlock, locks_.Acquire(ctx, key));
  OnExit unlock_at_end([&unlock] { unlock(); });

  // Waiters for a key find what its holder just published.
  if (internal::CachedFileValid(result.file_path) && ApplyCachedPalette(result)) return result;
  if (internal::CachedFileValid(result.file_path)) {
    // Only the sidecar is missing or outdated.
    pluvo::Result<Palette> palette = AnalyzePaletteFile(result.file_path);
    // The thumbnail holds only the scaled size, so the original size is read from the source's
    // header.
    pluvo::Result<std::pair<int, int>> size = ImageDimensionsFile(info.path);
    // If either step failed, both cached files are deleted below and the entry is rendered afresh.
    if (palette.ok() && size.ok()) {
      palette->width = size->first;
      palette->height = size->second;
      // A failed sidecar write costs only a repeat of this repair later; the result at hand is
      // complete.
      internal::WriteCachedPalette(result.file_path, *palette).Ignore();
      ApplyPalette(result, *palette);
      return result;
    }
    ::unlink(result.file_path.c_str());
    ::unlink(internal::PalettePath(result.file_path).c_str());
  }

  PLUVO_ASSIGN_OR_RETURN(platform::previewwork::Release slot, SharedSlots().Acquire(ctx));
  // Declared after unlock_at_end, so it runs first: the slot is given back before the key.
  OnExit slot_at_end([&slot] { slot(); });

  // locks_ belongs to one Service, so another one using the same directory may have published this
  // entry during the wait.
  if (internal::CachedFileValid(result.file_path) && ApplyCachedPalette(result)) return result;

  PLUVO_ASSIGN_OR_RETURN(Palette palette, Render(result.file_path, info, options_));
  internal::WriteCachedPalette(result.file_path, palette).Ignore();
  ApplyPalette(result, palette);
  result.cache_hit = false;
  return result;
}

}  // namespace pluvo::service::imagepreview
