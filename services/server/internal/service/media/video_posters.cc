// Video posters of the media facade: where they live, their extraction by ffmpeg with
// the probed facts, the check that a cached one is current, the per-asset lock, the
// borrow of the poster cache, and the warm-up of a batch of library rows.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <optional>
#include <utility>

#include "packages/base/confined_root.h"
#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/thread_start.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/filecache/filecache.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/video_probe.h"
#include "services/server/internal/service/media/video_tools.h"
#include "services/server/internal/service/workspacepaths/path_names.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::media {
namespace {

// A poster is made by ffmpeg into a temporary file beside it, then renamed into place.
constexpr std::string_view kPosterTempPrefix = ".poster-";
constexpr std::string_view kPosterTempSuffix = ".jpg";

}  // namespace

// A binary semaphore per asset; refs counts holders and waiters, so the entry goes with
// the last of them.
struct MediaAssets::PosterLock {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int refs = 0;
};

namespace {

constexpr char kPosterSuffix[] = ".poster.jpg";
constexpr mode_t kPosterDirMode = 0700;
// Poster failures remembered at most; the oldest goes first.
constexpr size_t kMaxPosterFailures = 1024;

std::string PosterFileName(std::string_view asset_id) {
  return workspacepaths::AssetPathSegment(asset_id, "asset") + kPosterSuffix;
}

std::string AbsOrClean(const std::string& path) {
  Result<std::string> abs = filepath::Abs(path);
  return abs.ok() ? *abs : filepath::Clean(path);
}

// Both trimmed; absolute forms compared when both are set, else the texts.
bool SameMediaAssetPath(std::string_view a, std::string_view b) {
  const std::string x = strings::TrimSpaceCopy(a);
  const std::string y = strings::TrimSpaceCopy(b);
  if (x.empty() || y.empty()) return x == y;
  return AbsOrClean(x) == AbsOrClean(y);
}

// Any clip this long or longer has its poster at the same seek.
constexpr double kLongClipSeconds = 1;

// The seek of a poster: half of a clip shorter than a second, else half a second in.
std::string PosterSeek(double duration) {
  double seek = 0;
  if (duration > 0) seek = duration < 1 ? duration / 2 : 0.5;
  return Sprintf("%.3f", seek);
}

Error ContextEnded(const Context& ctx) { return ctx.Done() ? ctx.Err() : Error(); }

// The version of a content file a poster is made from: its path, inode, size and
// modification time; "" when it cannot be read.
std::string PosterSourceVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return Sprintf("%d:%d:%d.%d:%s", static_cast<int64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                 static_cast<int64_t>(st.st_mtim.tv_nsec), path);
}

// A poster frame extracted before the probe has answered. Unless its staged file is taken,
// the run is cancelled, awaited and its file removed.
struct EarlyPoster {
  std::future<Result<std::string>> run;
  CancelFunc cancel;

  void Drop() {
    if (!run.valid()) return;
    cancel();
    Result<std::string> staged = run.get();
    if (staged.ok()) ::unlink(staged->c_str());
  }
  ~EarlyPoster() { Drop(); }
};

}  // namespace

std::pair<std::string, std::string> MediaAssets::ToolPaths() const {
  return {state_->ffmpeg_path, state_->ffmpeg_dir};
}

Result<std::function<void()>> MediaAssets::BorrowPosterCache(const Context& ctx) const {
  if (workspace_root_.empty()) return std::function<void()>([] {});
  const workspacepaths::WorkspacePaths paths{workspacepaths::ResolveWorkspaceDir(workspace_root_)};
  PLUVO_ASSIGN_OR_RETURN(platform::filecache::Release release,
                         platform::filecache::Borrow(ctx, paths.MediaPosterCacheDir()));
  return std::function<void()>(std::move(release));
}

void MediaAssets::RemoveInterruptedPosterWrites() const {
  if (workspace_root_.empty()) return;
  const std::string root_dir = workspacepaths::ResolveWorkspaceDir(workspace_root_);
  Result<ConfinedRoot> root = ConfinedRoot::Open(root_dir);
  if (!root.ok()) return;
  auto rule = [](std::string_view name) {
    return IsMkstempName(name, kPosterTempPrefix, kPosterTempSuffix);
  };
  const std::string_view meta = workspacepaths::kMetadataDirName;
  // The workspace's posters and those of the projects in its projects directory.
  for (const std::vector<std::string_view>& path : std::vector<std::vector<std::string_view>>{
           {meta, "cache", "media-posters"}, {"projects", "*", meta, "cache", "media-posters"}}) {
    for (const std::string& dir : MatchDirectories(*root, path)) {
      (void)RemoveInterruptedWritesBelow(*root, dir, ProcessStartTime(), rule);
    }
  }
}

Result<std::string> MediaAssets::VideoPosterCacheDir(const MediaAsset& asset) const {
  if (!strings::TrimSpace(asset.project_id).empty()) {
    PLUVO_ASSIGN_OR_RETURN(std::string project_dir, ProjectDir(asset.project_id));
    return workspacepaths::ProjectMediaPosterCacheDir(project_dir);
  }
  if (!workspace_root_.empty()) {
    return workspacepaths::WorkspacePaths{workspacepaths::ResolveWorkspaceDir(workspace_root_)}
        .MediaPosterCacheDir();
  }
  std::string dir = strings::TrimSpaceCopy(dir_);
  if (dir.empty()) dir = filepath::Join(workspacepaths::DefaultUserDataDir(), "assets");
  return filepath::Join(dir, ".posters");
}

Result<std::string> MediaAssets::ExpectedVideoPosterPath(const MediaAsset& asset) const {
  PLUVO_ASSIGN_OR_RETURN(std::string dir, VideoPosterCacheDir(asset));
  return filepath::Join(dir, PosterFileName(asset.id));
}

Result<std::string> MediaAssets::VideoPosterPath(const MediaAsset& asset) const {
  PLUVO_ASSIGN_OR_RETURN(std::string path, ExpectedVideoPosterPath(asset));
  if (Error err = MkdirAll(filepath::Dir(path), kPosterDirMode)) {
    return Errorf("creating video poster cache: %w", err);
  }
  return path;
}

Result<std::string> MediaAssets::StageVideoPoster(const Context& ctx, const std::string& seek,
                                                  const MediaAsset& asset) const {
  auto [ffmpeg_path, ffmpeg_dir] = ToolPaths();
  PLUVO_ASSIGN_OR_RETURN(std::string ffmpeg,
                         ResolveMediaToolPath("ffmpeg", ffmpeg_path, ffmpeg_dir));
  PLUVO_ASSIGN_OR_RETURN(std::string poster, VideoPosterPath(asset));
  Result<std::string> staged = StageMediaFile(filepath::Dir(poster), std::string(kPosterTempPrefix),
                                              std::string(kPosterTempSuffix));
  if (!staged.ok()) return Errorf("staging video poster: %w", staged.error());
  RemovedOnExit cleanup{*staged};

  Result<std::string> ran = RunMediaTool(
      ctx, {.path = ffmpeg,
            .args = {"-hide_banner", "-loglevel", "error", "-y", "-ss", seek, "-i", asset.file_path,
                     "-frames:v", "1", "-vf", "scale=640:-2:force_original_aspect_ratio=decrease",
                     "-q:v", "3", *staged},
            .timeout = kMediaProbeTimeout});
  if (!ran.ok()) return Errorf("extracting video poster for %s: %w", asset.id, ran.error());
  struct stat st {};
  if (::stat(staged->c_str(), &st) != 0) {
    return Errorf("checking video poster: %w", SysError("stat", *staged, errno));
  }
  if (st.st_size == 0) return UnusableMediaFile(Error("video poster is empty"));
  cleanup.path.clear();
  return staged;
}

Result<std::string> MediaAssets::PublishVideoPoster(const std::string& staged,
                                                    const MediaAsset& asset) const {
  RemovedOnExit cleanup{staged};
  PLUVO_ASSIGN_OR_RETURN(std::string poster, VideoPosterPath(asset));
  if (::rename(staged.c_str(), poster.c_str()) != 0) {
    return Errorf("publishing video poster: %w", SysError("rename", poster, errno));
  }
  cleanup.path.clear();
  platform::fsutil::SyncDirAfterChange(filepath::Dir(poster));
  return poster;
}

Result<std::string> MediaAssets::ExtractVideoPoster(const Context& ctx, double duration,
                                                    const MediaAsset& asset) const {
  PLUVO_ASSIGN_OR_RETURN(std::string staged, StageVideoPoster(ctx, PosterSeek(duration), asset));
  return PublishVideoPoster(staged, asset);
}

bool MediaAssets::RemovablePoster(const std::string& path, const MediaAsset& asset) const {
  if (!strings::HasSuffix(filepath::Base(path), kPosterSuffix)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Result<std::string> dir = filepath::EvalSymlinks(filepath::Dir(AbsOrClean(path)));
  if (!dir.ok()) return false;
  std::vector<std::string> caches;
  Result<std::string> own = VideoPosterCacheDir(asset);
  if (own.ok()) caches.push_back(*own);
  if (!workspace_root_.empty()) {
    caches.push_back(
        workspacepaths::WorkspacePaths{workspacepaths::ResolveWorkspaceDir(workspace_root_)}
            .MediaPosterCacheDir());
  }
  if (!strings::TrimSpace(dir_).empty()) caches.push_back(filepath::Join(dir_, ".posters"));
  for (const std::string& cache : caches) {
    Result<std::string> resolved = filepath::EvalSymlinks(AbsOrClean(cache));
    if (resolved.ok() && *resolved == *dir) return true;
  }
  return false;
}

MediaAsset MediaAssets::EnrichVideoMetadataWithContext(const Context& ctx, std::string_view now,
                                                       MediaAsset asset) const {
  if (Error err = EnrichVideoMetadata(ctx, now, asset)) {
    asset.metadata_status = "failed";
    asset.metadata_error = err.Message();
  }
  return asset;
}

Error MediaAssets::EnrichVideoMetadata(const Context& ctx, std::string_view now, MediaAsset& asset,
                                       bool awaited, const std::string& failure_version) const {
  PLUVO_ASSIGN_OR_RETURN(std::function<void()> borrowed, BorrowPosterCache(ctx));
  OnExit returned([&borrowed] { borrowed(); });

  asset.metadata_updated_at = std::string(now);
  auto [ffmpeg_path, ffmpeg_dir] = ToolPaths();
  // The poster of a clip of a second or more is half a second in, so for a caller who waits,
  // unless the facts are known already, ffmpeg extracts that frame while ffprobe runs; a
  // shorter clip's frame is extracted again at its own seek, and a failed probe still
  // decides the answer. Work nobody waits for spares the second run.
  const std::optional<VideoMetadata> known = RememberedVideoMetadata(ffmpeg_dir, asset.file_path);
  EarlyPoster early;
  if (awaited && !known) {
    auto [early_ctx, cancel_early] = WithCancel(ctx);
    early.cancel = std::move(cancel_early);
    early.run = StartAsync([this, run_ctx = early_ctx, copy = asset] {
      return StageVideoPoster(run_ctx, PosterSeek(kLongClipSeconds), copy);
    });
  }
  // Known at once to whoever waits for this file, not only once the early frame is dropped.
  const auto failed = [&](const Error& err) {
    return failure_version.empty() || !Is(err, ErrUnusableMediaFile)
               ? err
               : RememberPosterFailure(failure_version, asset.id, err);
  };
  Result<VideoMetadata> facts =
      known ? Result<VideoMetadata>(*known) : ProbeVideoMetadata(ctx, ffmpeg_dir, asset.file_path);
  if (!facts.ok()) return failed(facts.error());
  asset.duration_seconds = facts->duration_seconds;
  asset.width = facts->width;
  asset.height = facts->height;
  asset.metadata_error.clear();

  const std::string old_poster = strings::TrimSpaceCopy(asset.poster_path);
  const std::string seek = PosterSeek(facts->duration_seconds);
  Result<std::string> staged = Error("no poster run");
  if (early.run.valid() && seek == PosterSeek(kLongClipSeconds)) {
    staged = early.run.get();
  } else {
    early.Drop();
    staged = StageVideoPoster(ctx, seek, asset);
  }
  if (!staged.ok()) return failed(staged.error());
  PLUVO_ASSIGN_OR_RETURN(std::string poster, PublishVideoPoster(*staged, asset));
  platform::filecache::Touch(poster);
  asset.poster_path = poster;
  asset.poster_url = "/api/v1/media-assets/" + EscapeUnreserved(asset.id) + "/poster";
  asset.metadata_status = "ready";

  if (!old_poster.empty() && !SameMediaAssetPath(old_poster, poster) &&
      !SameMediaAssetPath(old_poster, asset.file_path) && RemovablePoster(old_poster, asset)) {
    ::unlink(old_poster.c_str());
  }
  return Error();
}

Error MediaAssets::KnownPosterFailure(const Context& ctx, const MediaAsset& asset) const {
  Result<std::string> content = ServeFilePathWithContext(ctx, asset);
  // Whatever keeps the file from being found is answered by the extraction path.
  if (!content.ok()) return Error();
  return RememberedPosterFailure(PosterSourceVersion(*content));
}

Error MediaAssets::RememberedPosterFailure(const std::string& version) const {
  if (version.empty()) return Error();
  std::lock_guard<std::mutex> guard(state_->poster_failures_mu);
  auto it = state_->poster_failures.find(version);
  return it == state_->poster_failures.end() ? Error() : it->second;
}

Error MediaAssets::RememberPosterFailure(const std::string& version, const std::string& asset_id,
                                         const Error& failed) const {
  // Only the file's own fault is remembered, and only its identity is kept: the answer is
  // the same whether the tools failed or ran out of time.
  Error unusable = WrapWithMessage(Sprintf("generating video poster: %s", failed.Message()),
                                   {ErrUnusableMediaFile});
  if (version.empty()) return unusable;
  {
    std::lock_guard<std::mutex> guard(state_->poster_failures_mu);
    if (auto [it, added] = state_->poster_failures.emplace(version, unusable); !added) {
      return it->second;
    }
    state_->poster_failure_order.push_back(version);
    if (state_->poster_failure_order.size() > kMaxPosterFailures) {
      state_->poster_failures.erase(state_->poster_failure_order.front());
      state_->poster_failure_order.pop_front();
    }
  }
  std::shared_ptr<PosterLock> lock;
  {
    std::lock_guard<std::mutex> guard(state_->poster_locks_mu);
    auto it = state_->poster_locks.find(asset_id);
    if (it != state_->poster_locks.end()) lock = it->second;
  }
  if (lock) {
    std::lock_guard<std::mutex> guard(lock->mu);
    lock->cv.notify_all();
  }
  return unusable;
}

Result<std::string> MediaAssets::CachedVideoPoster(const Context& ctx,
                                                   const MediaAsset& asset) const {
  PLUVO_ASSIGN_OR_RETURN(std::string content, ServeFilePathWithContext(ctx, asset));
  // The row's stored poster, else the one extraction writes: rows are not rewritten when
  // a poster is made, and without this every request would run ffmpeg again.
  Result<std::string> poster = ServePosterFilePath(asset);
  if (!poster.ok()) {
    if (!IsNotExist(poster.error())) return poster.error();
    PLUVO_ASSIGN_OR_RETURN(std::string expected, ExpectedVideoPosterPath(asset));
    poster = expected;
  }
  struct stat content_st {};
  if (::stat(content.c_str(), &content_st) != 0) return SysError("stat", content, errno);
  struct stat poster_st {};
  if (::stat(poster->c_str(), &poster_st) != 0) return SysError("stat", *poster, errno);
  const auto mtime = [](const struct stat& st) {
    return std::make_pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  if (poster_st.st_size > 0 && mtime(content_st) <= mtime(poster_st)) {
    platform::filecache::Touch(*poster);
    return *poster;
  }
  return Errorf("%w: video poster is stale", SysError("stat", *poster, ENOENT));
}

Result<std::function<void()>> MediaAssets::LockPoster(const Context& ctx,
                                                      const std::string& asset_id,
                                                      const std::string& version) const {
  std::shared_ptr<PosterLock> lock;
  {
    std::lock_guard<std::mutex> guard(state_->poster_locks_mu);
    std::shared_ptr<PosterLock>& slot = state_->poster_locks[asset_id];
    if (!slot) slot = std::make_shared<PosterLock>();
    lock = slot;
    ++lock->refs;
  }
  std::shared_ptr<SharedState> state = state_;
  auto drop = [state, lock, asset_id] {
    std::lock_guard<std::mutex> guard(state->poster_locks_mu);
    if (--lock->refs == 0) state->poster_locks.erase(asset_id);
  };
  {
    CancelRegistration wake = ctx.AfterCancel([lock] {
      std::lock_guard<std::mutex> guard(lock->mu);
      lock->cv.notify_all();
    });
    // The holder's tools are bounded, so is this wait: it ends with the holder, or as soon
    // as the holder's tools have failed on the file.
    Error known;
    std::unique_lock<std::mutex> held(lock->mu);
    lock->cv.wait(held, [&] {
      known = RememberedPosterFailure(version);
      return !lock->held || ctx.Done() || bool(known);
    });
    if (lock->held) {
      held.unlock();
      wake.Stop();
      drop();
      return known ? known : ctx.Err();
    }
    lock->held = true;
    held.unlock();
    wake.Stop();
  }
  return std::function<void()>([lock, drop] {
    {
      std::lock_guard<std::mutex> guard(lock->mu);
      lock->held = false;
    }
    lock->cv.notify_one();
    drop();
  });
}

Result<std::string> MediaAssets::EnsurePosterFilePath(const Context& ctx,
                                                      std::string_view asset_id) const {
  return EnsurePoster(ctx, asset_id, /*awaited=*/true);
}

Result<std::string> MediaAssets::EnsurePoster(const Context& ctx, std::string_view asset_id,
                                              bool awaited) const {
  PLUVO_ASSIGN_OR_RETURN(PosterFound found, FindOrExtractPoster(ctx, asset_id, awaited));
  // The poster's lock and slot are free again: its thumbnail waits for nobody.
  if (found.extracted) WarmPosterThumbnail(ctx, found.path, awaited);
  return std::move(found.path);
}

void MediaAssets::WarmPosterThumbnail(const Context& ctx, const std::string& poster,
                                      bool awaited) const {
  std::shared_ptr<imagepreview::Service> previews = ImagePreviews();
  if (!previews) return;
  auto render = [previews, poster](const Context& run_ctx) {
    Result<imagepreview::Leased> leased = previews->GenerateLeased(run_ctx, poster);
    if (leased.ok()) leased->release();
  };
  if (!awaited) return render(ctx);
  // Skipped when the runner is full or already has this poster: the thumbnail request
  // renders it then.
  (void)state_->poster_thumbnails.TrySubmit(poster, std::move(render));
}

void MediaAssets::CloseBackgroundWork() const {
  if (state_) state_->poster_thumbnails.Close();
}

Result<MediaAssets::PosterFound> MediaAssets::FindOrExtractPoster(const Context& ctx,
                                                                  std::string_view asset_id,
                                                                  bool awaited) const {
  PLUVO_ASSIGN_OR_RETURN(std::function<void()> borrow, BorrowPosterCache(ctx));
  OnExit returned([&borrow] { borrow(); });

  PLUVO_ASSIGN_OR_RETURN(FoundMediaAsset got, Get(asset_id));
  if (!got.found) return domain::ErrCatalogRecordNotFound;
  PLUVO_ASSIGN_OR_RETURN(bool managed, Managed(ctx, got.asset));
  if (managed) {
    Result<std::string> cover =
        library_->File(LibraryContext(ctx), got.asset.project_id, got.asset.id, /*poster=*/true);
    // A library video without a cover yet gets an extracted poster below.
    if (cover.ok()) return PosterFound{std::move(*cover)};
    if (got.asset.kind != "video" || !Is(cover.error(), domain::ErrCatalogRecordNotFound)) {
      return cover.error();
    }
  }
  if (got.asset.kind != "video") {
    PLUVO_ASSIGN_OR_RETURN(std::string stored, ServePosterFilePath(got.asset));
    return PosterFound{std::move(stored)};
  }

  Result<std::string> cached = CachedVideoPoster(ctx, got.asset);
  if (cached.ok()) return PosterFound{std::move(*cached)};
  if (!IsNotExist(cached.error())) return cached.error();
  // A file the tools failed on fails again at once, until it changes.
  PLUVO_TRY(KnownPosterFailure(ctx, got.asset));

  Result<std::string> content = ServeFilePathWithContext(ctx, got.asset);
  const std::string waited_version = content.ok() ? PosterSourceVersion(*content) : "";
  PLUVO_ASSIGN_OR_RETURN(std::function<void()> unlock,
                         LockPoster(ctx, got.asset.id, waited_version));
  OnExit unlocked([&unlock] { unlock(); });
  PLUVO_ASSIGN_OR_RETURN(got, Get(asset_id));
  if (!got.found) return domain::ErrCatalogRecordNotFound;
  // Another caller may have made it, or failed on the file, while this one waited.
  cached = CachedVideoPoster(ctx, got.asset);
  if (cached.ok()) return PosterFound{std::move(*cached)};
  if (!IsNotExist(cached.error())) return cached.error();
  PLUVO_TRY(KnownPosterFailure(ctx, got.asset));

  PLUVO_ASSIGN_OR_RETURN(platform::previewwork::Release slot, state_->poster_slots.Acquire(ctx));
  OnExit slot_returned([&slot] { slot(); });
  PLUVO_ASSIGN_OR_RETURN(got.asset.file_path, ServeFilePathWithContext(ctx, got.asset));
  // Taken before the tools run: a file that changes meanwhile is another version.
  const std::string version = PosterSourceVersion(got.asset.file_path);
  MediaAsset enriched = got.asset;
  const Error failed =
      EnrichVideoMetadata(ctx, platform::timestamp::NowRFC3339Nano(), enriched, awaited, version);
  PLUVO_TRY(ContextEnded(ctx));
  if (failed) {
    // The file's own fault was remembered as the tool failed.
    if (!Is(failed, ErrUnusableMediaFile)) {
      return Error(Sprintf("generating video poster: %s", failed.Message()));
    }
    return RememberPosterFailure(version, got.asset.id, failed);
  }
  PLUVO_ASSIGN_OR_RETURN(std::string made, CachedVideoPoster(ctx, enriched));
  return PosterFound{std::move(made), /*extracted=*/true};
}

Result<MediaFileLease> MediaAssets::AcquirePosterFile(const Context& ctx,
                                                      std::string_view asset_id) const {
  PLUVO_ASSIGN_OR_RETURN(FoundMediaAsset got, Get(asset_id));
  if (got.found) {
    PLUVO_ASSIGN_OR_RETURN(bool managed, Managed(ctx, got.asset));
    if (managed) {
      Result<assetcatalog::LibraryFileLease> lease =
          library_->AcquireFile(LibraryContext(ctx), "", got.asset.id, /*cover=*/true);
      if (lease.ok()) {
        auto held = std::make_shared<assetcatalog::LibraryFileLease>(std::move(*lease));
        return MediaFileLease{held->Path(), [held] { held->Release(); }};
      }
      if (got.asset.kind != "video" || !Is(lease.error(), domain::ErrCatalogRecordNotFound)) {
        return lease.error();
      }
    }
  }
  PLUVO_ASSIGN_OR_RETURN(std::string path, EnsurePosterFilePath(ctx, asset_id));
  return MediaFileLease{std::move(path), [] {}};
}

PreviewWarmup MediaAssets::PrewarmPreviews(const Context& ctx, std::string_view after_id,
                                           int limit) const {
  PreviewWarmup out{std::string(after_id), 0, Error()};
  if (!state_ || !repo_) {
    out.err = Error("media asset repository is unavailable");
    return out;
  }
  if (init_error_) {
    out.err = init_error_;
    return out;
  }
  if (limit < 1) return out;
  const Context background = platform::previewwork::Background(ctx);
  Result<std::vector<repository::assetcatalog::AssetModel>> rows = [&] {
    std::shared_lock lock(state_->mu);
    return repo_->ListPreviewCandidates(background, after_id, limit);
  }();
  if (!rows.ok()) {
    out.err = rows.error();
    return out;
  }
  std::shared_ptr<imagepreview::Service> previews = ImagePreviews();
  for (const auto& row : *rows) {
    if (background.Done()) {
      out.count = 0;
      out.err = background.Err();
      return out;
    }
    const MediaAsset asset = FromRow(row);
    if (asset.kind == "video") {
      (void)EnsurePoster(background, asset.id, /*awaited=*/false);
    } else if (previews) {
      Result<std::string> source = ServeFilePathWithContext(background, asset);
      if (source.ok()) {
        Result<imagepreview::Leased> leased = previews->GenerateLeased(background, *source);
        if (leased.ok()) leased->release();
      }
    }
    out.last_id = row.id;
  }
  out.count = static_cast<int>(rows->size());
  out.err = ContextEnded(background);
  return out;
}

}  // namespace pluvo::service::media
