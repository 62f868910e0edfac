// Asset analysis and library covers of the media facade: the facts the asset-library tools
// read of a stored file (cached per asset), and the preparation that turns one local
// source into the facts and JPEG cover the library keeps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/thread_start.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/assetcatalog/media_processor.h"
#include "services/server/internal/service/imagepreview/palette.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/video_probe.h"
#include "services/server/internal/service/media/video_tools.h"

namespace pluvo::service::media {
namespace {

constexpr int kAnalysisSlots = 2;
// The whole cache goes at this size: analyses are cheap to redo, and no order is kept.
constexpr size_t kMaxCachedAnalyses = 512;

const Error ErrImageCoverUnavailable =
    Sentinel("image metadata processor is unavailable", ErrorKind::kUnavailable);

// Runs the release when it goes out of scope.
struct Deferred {
  // May be empty, which lets a holder be declared in an outer scope and filled later, once there
  // is something to release.
  std::function<void()> release;
  ~Deferred() {
    if (release) release();
  }
};

// Keeps the nanoseconds, so two writes within the same second still differ where the file system
// records them. The cast makes the product 64-bit: 1 s and 500000000 ns give 1500000000.
int64_t ModifiedNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A new file at path (never an existing one) holding the bytes, flushed to disk; the
// write's error first, then the flush's, then the close's.
Error WriteNewFile(const std::string& path, std::string_view bytes) {
  // O_CREAT with O_EXCL fails on any existing name, a symbolic link included, so the write cannot
  // land in another file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return SysError("open", path, errno);
  Error written;
  if (int code = WriteAll(fd.get(), bytes)) written = SysError("write", path, code);
  Error flushed;
  if (::fsync(fd.get()) != 0) flushed = SysError("fsync", path, errno);
  Error closed;
  // The descriptor is released first so that UniqueFd does not close it a second time; closing by
  // hand is what makes the error visible.
  if (::close(fd.release()) != 0) closed = SysError("close", path, errno);
  if (written) return written;
  if (flushed) return flushed;
  return closed;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; that is retried, not reported.
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::function<void()>> MediaAssets::AcquireAnalysisSlot(const Context& ctx) const {
  // Copied so that the callback and the returned release keep the mutex and counter alive by
  // themselves.
  std::shared_ptr<SharedState> state = state_;
  // Registered before the mutex is taken, because the callback locks it. Taking the lock there
  // also keeps a cancellation from slipping in between the wait's check and its sleep, where the
  // wake-up would be lost.
  CancelRegistration wake = ctx.AfterCancel([state] {
    std::lock_guard<std::mutex> guard(state->analysis_slots_mu);
    state->analysis_slots_cv.notify_all();
  });
  std::unique_lock<std::mutex> held(state->analysis_slots_mu);
  state->analysis_slots_cv.wait(
      held, [&] { return state->analyses_running < kAnalysisSlots || ctx.Done(); });
  // Cancellation wins even when a slot is free, and no slot is counted then. The mutex is let go
  // before Stop, since the callback needs it to finish.
  if (ctx.Done()) {
    held.unlock();
    wake.Stop();
    return ctx.Err();
  }
  ++state->analyses_running;
  held.unlock();
  wake.Stop();
  // The caller must run this exactly once for each slot: a missed call loses the slot for good,
  // and a second one would let an extra analysis in.
  return std::function<void()>([state] {
    {
      std::lock_guard<std::mutex> guard(state->analysis_slots_mu);
      --state->analyses_running;
    }
    state->analysis_slots_cv.notify_one();
  });
}

Result<AssetAnalysis> MediaAssets::AnalyzeCatalogAsset(const Context& ctx,
                                                       const domain::CatalogRecord& record) const {
  const std::string& storage = record.storage_kind;
  if ((storage != "local" && storage != "s3" && storage != "oss") ||
      record.status != domain::kCatalogStatusReady) {
    return domain::ErrCatalogConflict;
  }
  PLUVO_ASSIGN_OR_RETURN(FoundMediaAsset got, Get(record.id));
  if (!got.found) return domain::ErrCatalogRecordNotFound;
  const MediaAsset& asset = got.asset;
  // A project record must name the asset's own project, and a workspace record needs an asset
  // without one: a workspace record for an asset of project "p1" is a conflict.
  if ((record.scope.kind == domain::kCatalogScopeProject && record.scope.id != asset.project_id) ||
      (record.scope.kind == domain::kCatalogScopeWorkspace && !asset.project_id.empty())) {
    return domain::ErrCatalogConflict;
  }

  PLUVO_ASSIGN_OR_RETURN(MediaFileLease content, AcquireFile(ctx, asset));
  // Holders release in reverse order of declaration, so the slot goes back before the file lease,
  // and the file stays leased through the last stat.
  Deferred content_held{content.release};
  PLUVO_ASSIGN_OR_RETURN(std::function<void()> slot, AcquireAnalysisSlot(ctx));
  Deferred slot_held{std::move(slot)};

  const std::string& path = content.path;
  // This snapshot serves twice: as the key for the cache lookup and as the reference for the check
  // at the end.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return SysError("stat", path, errno);
  {
    // Looked up after the wait for a slot, so a request that queued behind another for the same
    // asset can use its result. The lock covers only the lookup, not the slow work below.
    std::lock_guard<std::mutex> guard(state_->analysis_mu);
    auto hit = state_->analyses.find(asset.id);
    if (hit != state_->analyses.end() && hit->second.path == path &&
        hit->second.size == before.st_size && hit->second.modified_ns == ModifiedNanos(before)) {
      return hit->second.result;
    }
  }

  AssetAnalysis out;
  out.modified_at =
      platform::timestamp::FormatRFC3339Nano(Time::FromUnixNano(ModifiedNanos(before)));
  PLUVO_ASSIGN_OR_RETURN(std::function<void()> borrowed, BorrowPosterCache(ctx));
  // Declared ahead of the poster and thumbnail holders, so it is released after both.
  Deferred cache_held{std::move(borrowed)};

  const std::string& kind = asset.kind;
  // The file the colours are read from. It moves from the asset to a video's poster, then to the
  // thumbnail when there is a preview service.
  std::string picture = path;
  // Declared outside the branch so that the poster stays leased while the thumbnail and colours
  // are made from it.
  Deferred poster_held;
  if (kind == "video" || kind == "audio") {
    PLUVO_ASSIGN_OR_RETURN(VideoMetadata facts, ProbeVideoMetadata(ctx, ToolPaths().second, path));
    out.width = facts.width;
    out.height = facts.height;
    out.duration_seconds = facts.duration_seconds;
    if (kind == "video") {
      PLUVO_ASSIGN_OR_RETURN(MediaFileLease poster, AcquirePosterFile(ctx, asset.id));
      poster_held.release = poster.release;
      picture = poster.path;
    }
  }
  Deferred thumbnail_held;
  if (kind == "image" || kind == "video") {
    if (std::shared_ptr<imagepreview::Service> previews = ImagePreviews()) {
      PLUVO_ASSIGN_OR_RETURN(imagepreview::Leased leased, previews->GenerateLeased(ctx, picture));
      thumbnail_held.release = leased.release;
      picture = leased.result.file_path;
      // A video keeps the size the probe found; the preview was made from its poster.
      if (kind == "image") {
        out.width = leased.result.width;
        out.height = leased.result.height;
      }
    }
    PLUVO_ASSIGN_OR_RETURN(imagepreview::Swatches swatches,
                           imagepreview::AnalyzeSwatchesFile(picture));
    out.colors = std::move(swatches.colors);
    // Covers an image when there is no preview service, or when the preview reported no width.
    if (kind == "image" && out.width == 0) {
      out.width = swatches.width;
      out.height = swatches.height;
    }
  }
  // Checked before the result is stored, so a cancelled analysis leaves nothing in the cache.
  if (ctx.Done()) return ctx.Err();

  struct stat after {};
  if (::stat(path.c_str(), &after) != 0) return SysError("stat", path, errno);
  // A file written to meanwhile could mix facts of two versions. If it grew from 100 to 120 bytes,
  // the result is dropped and not cached.
  if (after.st_size != before.st_size || ModifiedNanos(after) != ModifiedNanos(before)) {
    return Errorf("%w: file changed during analysis", domain::ErrCatalogConflict);
  }
  std::lock_guard<std::mutex> guard(state_->analysis_mu);
  // At 512 entries the next store empties the map and leaves one entry, even when the asset
  // already had one. An outdated entry is otherwise simply overwritten below.
  if (state_->analyses.size() >= kMaxCachedAnalyses) state_->analyses.clear();
  state_->analyses[asset.id] =
      CachedAssetAnalysis{path, static_cast<int64_t>(before.st_size), ModifiedNanos(before), out};
  return out;
}

// Images get a copy of their thumbnail, videos their first frame, and every other kind a generic
// picture. Audio is still probed for its duration before it takes the generic one.
Result<domain::CatalogMediaInfo> MediaAssets::PrepareLibraryCover(
    const Context& ctx, const std::string& source_path, const std::string& kind,
    const std::string& cover_path) const {
  domain::CatalogMediaInfo info;
  if (kind == "image") {
    std::shared_ptr<imagepreview::Service> previews = ImagePreviews();
    if (!previews) return ErrImageCoverUnavailable;
    PLUVO_ASSIGN_OR_RETURN(imagepreview::Leased leased, previews->GenerateLeased(ctx, source_path));
    // The lease has to last until the thumbnail has been read into memory.
    Deferred thumbnail_held{leased.release};
    PLUVO_ASSIGN_OR_RETURN(std::string jpeg, ReadWholeFile(leased.result.file_path));
    PLUVO_TRY(WriteNewFile(cover_path, jpeg));
    info.width = leased.result.width;
    info.height = leased.result.height;
    info.palette_color = leased.result.palette_color;
    info.palette_version = leased.result.palette_version;
    return info;
  }
  if (kind == "video" || kind == "audio") {
    auto [ffmpeg_path, ffmpeg_dir] = ToolPaths();
    // The cover needs nothing the probe learns, so ffmpeg runs beside it; a failed probe
    // still decides the answer, and the cover its run made goes.
    Result<std::string> ffmpeg = kind == "video"
                                     ? ResolveMediaToolPath("ffmpeg", ffmpeg_path, ffmpeg_dir)
                                     : Result<std::string>(Error("no cover run for audio"));
    // "-n" refuses an existing cover; only a file this run made is removed on failure.
    struct stat existing {};
    // lstat does not follow links, so even a dangling link at the path counts as existing and is
    // left alone.
    const bool existed = ::lstat(cover_path.c_str(), &existing) == 0;
    auto [cover_ctx, cancel_cover] = WithCancel(ctx);
    std::future<Result<std::string>> cover_run;
    if (ffmpeg.ok()) {
      // The tool path, source path and cover path are captured by reference, so this function must
      // not return while the run is going; the guard below sees to that. The context is captured
      // by value.
      cover_run = StartAsync([&, run_ctx = cover_ctx] {
        // The width becomes 640 and the height follows the aspect ratio, rounded to an even
        // number: 1920x1080 gives 640x360.
        return RunMediaTool(run_ctx, {.path = *ffmpeg,
                                      .args = {"-hide_banner", "-loglevel", "error", "-nostdin",
                                               "-n", "-i", source_path, "-frames:v", "1", "-vf",
                                               "scale=640:-2:force_original_aspect_ratio=decrease",
                                               "-q:v", "3", cover_path},
                                      .timeout = kMediaProbeTimeout});
      });
    }
    // Declared after everything the run refers to, so it is destroyed first and waits while those
    // values are still alive. Cancelling before the wait keeps an early return short; once get()
    // has taken the result, the future is no longer valid and there is nothing to wait for.
    struct CoverRunEnded {
      std::future<Result<std::string>>& run;
      CancelFunc& cancel;
      ~CoverRunEnded() {
        cancel();
        if (run.valid()) run.wait();
      }
    } cover_run_ended{cover_run, cancel_cover};
    Result<VideoMetadata> facts = ProbeVideoMetadata(ctx, ffmpeg_dir, source_path);
    if (!facts.ok()) {
      if (cover_run.valid()) {
        cancel_cover();
        // The run must be over before the unlink, or ffmpeg could create the cover after it was
        // removed.
        cover_run.wait();
        if (!existed) ::unlink(cover_path.c_str());
      }
      return facts.error();
    }
    info.width = facts->width;
    info.height = facts->height;
    info.duration_seconds = facts->duration_seconds;
    if (kind == "video") {
      // Reported only after the probe, so a failed probe takes precedence over a missing ffmpeg.
      if (!ffmpeg.ok()) return ffmpeg.error();
      Result<std::string> ran = cover_run.get();
      if (!ran.ok()) {
        if (!existed) ::unlink(cover_path.c_str());
        return ran.error();
      }
      // Read from the finished cover, so the stored colour describes the picture the library
      // shows.
      PLUVO_ASSIGN_OR_RETURN(imagepreview::Palette palette,
                             imagepreview::AnalyzePaletteFile(cover_path));
      info.palette_color = palette.color;
      info.palette_version = palette.version;
      return info;
    }
  }
  // Reached by audio, with its probed facts in info, and by unknown kinds, whose info is still at
  // its defaults.
  if (ctx.Done()) return ctx.Err();
  PLUVO_ASSIGN_OR_RETURN(std::string cover, assetcatalog::GenericCover());
  PLUVO_TRY(WriteNewFile(cover_path, cover));
  return info;
}

}  // namespace pluvo::service::media
