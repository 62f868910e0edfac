/*
 * Resolves the clips of a saved timeline to local files, joins them into one MP4 in a private
 * cache directory and serves that file. The handler reads the timeline, PlayableEpisodeVideoURLs
 * picks the URLs, PreviewFiles checks and resolves them, and RenderPreviewFile finds or makes the
 * cached result. Leases taken on the sources are held in the handler until the response is
 * written. Renders share a process-wide table of locks, one per target file.
 * RemoveInterruptedPreviewWrites must keep to the directory choice and temporary names used by the
 * render.
 */
#include "services/server/internal/http/documents/episode_preview.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/unique_fd.h"
#include "packages/base/url.h"
#include "packages/httpserver/serve_content.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::documents {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

struct EpisodePreviewClip {
  double start = 0;
  double end = 0;
  std::string status;
  std::string video_url;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("start", &EpisodePreviewClip::start),
                      json::Field("end", &EpisodePreviewClip::end),
                      json::Field("status", &EpisodePreviewClip::status),
                      json::Field("videoUrl", &EpisodePreviewClip::video_url));
};
struct EpisodePreviewTrack {
  std::string type;
  std::vector<EpisodePreviewClip> clips;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("type", &EpisodePreviewTrack::type),
                      json::Field("clips", &EpisodePreviewTrack::clips));
};
struct EpisodePreviewEpisode {
  std::vector<EpisodePreviewTrack> tracks;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("tracks", &EpisodePreviewEpisode::tracks));
};

// A status and the error shown or logged with it.
struct PreviewFailure {
  int status = 0;
  Error err;
};

// The files of the URLs in play order; the resolver leases them when the store does.
Result<std::vector<std::string>> PreviewFiles(const Context& ctx,
                                              const EpisodePreviewMediaStore* media,
                                              const std::string& project_id,
                                              const std::vector<std::string>& urls,
                                              std::vector<std::function<void()>>& releases,
                                              PreviewFailure* failure) {
  // Result carries only an error, so the HTTP status travels beside it in *failure. Every error
  // return below must go through this helper, or the handler would answer with status 0.
  auto fail = [&](int status, Error err) -> Error {
    *failure = {status, err};
    return err;
  };
  if (media == nullptr) return fail(503, Error("media assets are not configured"));
  std::vector<std::string> paths;
  // One bad clip fails the whole preview. Leases taken for earlier clips stay in releases, and the
  // caller runs them on failure too.
  for (const std::string& url : urls) {
    std::optional<std::string> id = MediaAssetIDFromURL(url);
    if (!id) return fail(400, Errorf("unsupported media asset url %q", url));
    Result<std::optional<MediaAsset>> asset = media->Get(ctx, *id);
    if (!asset.ok()) return fail(500, asset.error());
    // An unknown asset, one the project may not use and one whose file cannot be had all share
    // this text, so the answer does not reveal that another project's asset exists.
    const Error not_found = Errorf("media asset %q was not found", *id);
    if (!*asset) return fail(404, not_found);
    Result<bool> admitted = media->MayUse(ctx, project_id, **asset);
    if (!admitted.ok()) return fail(500, admitted.error());
    if (!*admitted) return fail(404, not_found);
    // The kind is checked only after admission, since this message confirms that the asset exists.
    if ((*asset)->kind != "video") return fail(400, Errorf("media asset %q is not a video", *id));
    if (media->LeasesFiles()) {
      Result<LeasedFile> leased = media->AcquireFile(ctx, **asset);
      if (!leased.ok()) return fail(404, not_found);
      // A lease may come without a release function, as from the default AcquireFile; calling an
      // empty one would throw.
      if (leased->release) releases.push_back(leased->release);
      paths.push_back(leased->path);
    } else {
      Result<std::string> path = media->ServeFilePath(**asset);
      if (!path.ok()) return fail(404, not_found);
      paths.push_back(*path);
    }
  }
  return paths;
}

// The cache lives in a directory of this user only: another local user must not be able
// to plant or swap a cache file that we would then serve.
Result<std::string> PrivateCacheDir(const std::string& dir) {
  // An existing entry is accepted for now and judged below. Only the last path component is made,
  // so the parent must already exist.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("creating preview cache dir: %w", SysError("mkdir", dir, errno));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the directory test below even when it
  // points at a suitable directory.
  if (lstat(dir.c_str(), &st) != 0) {
    return Errorf("creating preview cache dir: %w", SysError("lstat", dir, errno));
  }
  // Mode 0700 & 0077 is 0 and passes; 0750 & 0077 is 0050 and is refused. A directory that is too
  // open is reported, not repaired.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
    return Errorf("creating preview cache dir: %s is not a private directory of this user", dir);
  }
  return dir;
}

// The user's cache directory, "" when there is none.
std::string UserCacheDir() {
  // A blank variable counts as unset. With no XDG_CACHE_HOME and HOME set to "/srv/app", the
  // result is "/srv/app/.cache".
  std::string base = strings::TrimSpaceCopy(Getenv("XDG_CACHE_HOME"));
  if (base.empty() && !strings::TrimSpace(Getenv("HOME")).empty()) {
    base = strings::TrimSpaceCopy(Getenv("HOME")) + "/.cache";
  }
  return base;
}

constexpr std::string_view kUserCacheName = "quorvel-episode-preview";

// The configured directory; else the user's cache, and when that cannot be made (a service
// account without a home, a home owned by someone else) the workspace's own cache.
Result<std::string> PreviewCacheDir(const std::string& configured, const std::string& fallback) {
  std::string dir = strings::TrimSpaceCopy(configured);
  // A configured directory has no fallback: if it cannot be used, the error is returned and
  // nothing is rendered elsewhere.
  if (!dir.empty()) return PrivateCacheDir(dir);
  const std::string base = UserCacheDir();
  // This error stands when there is neither a user cache nor a workspace path.
  Result<std::string> home = Error("no cache directory for previews");
  if (!base.empty()) {
    // The result is ignored because the base usually exists already; if it could not be made,
    // PrivateCacheDir fails on the child and reports that.
    mkdir(base.c_str(), 0700);
    home = PrivateCacheDir(filepath::Join(base, kUserCacheName));
  }
  const std::string workspace = strings::TrimSpaceCopy(fallback);
  // Without a workspace path the failure of the user's cache is returned as it is.
  if (home.ok() || workspace.empty()) return home;
  // Its parent is the workspace's shared cache directory, made at start but made here too.
  mkdir(std::filesystem::path(workspace).parent_path().c_str(), 0700);
  return PrivateCacheDir(workspace);
}

// Hashes one line per source in play order. Swapping two clips or repeating one gives another key,
// and so does a source whose size or modification time has changed. A source that cannot be read
// by stat fails the preview.
Result<std::string> PreviewCacheKey(const std::vector<std::string>& paths) {
  std::string lines;
  for (const std::string& path : paths) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      return Errorf("stat preview source %q: %w", path, SysError("stat", path, errno));
    }
    // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007. Whole seconds alone
    // would miss a second change within the same second.
    const int64_t mtime_ns =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    lines += Sprintf("%s|%d|%d\n", path, static_cast<int64_t>(st.st_size), mtime_ns);
  }
  return crypto::Sha256Hex(lines);
}

// Returns the mutex for a target, made on first use. map_mu guards only the table and is released
// on return, so a long render does not hold up other targets. Entries are never erased, which
// keeps the returned reference valid. The locks reach no further than this process.
std::mutex& LockPreviewKey(const std::string& target) {
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(map_mu);
  std::unique_ptr<std::mutex>& mu = locks[target];
  if (!mu) mu = std::make_unique<std::mutex>();
  return *mu;
}

// Returns the path of a finished preview, rendering it if need be. The work goes to a temporary
// name and is renamed when complete, so the target name does not show a half-written render.
Result<std::string> RenderPreviewFile(const Context& ctx, const EpisodePreviewStreamer& streamer,
                                      const std::string& cache_dir,
                                      const std::string& fallback_cache_dir,
                                      const std::vector<std::string>& paths) {
  PLUVO_ASSIGN_OR_RETURN(std::string dir, PreviewCacheDir(cache_dir, fallback_cache_dir));
  PLUVO_ASSIGN_OR_RETURN(std::string key, PreviewCacheKey(paths));
  const std::string target = dir + "/" + key + ".mp4";
  // Held across both the cache check and the render: a second request for the same key waits here,
  // then finds the finished file below.
  std::lock_guard lock(LockPreviewKey(target));
  struct stat st {};
  // Only a non-empty regular file counts as a hit. A link or an empty file leads to a new render,
  // whose rename replaces it.
  if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return target;
  // A new file of an unpredictable name, so no earlier leftover is reused or followed.
  std::string temp = dir + "/" + key + ".XXXXXX";
  // mkostemp writes the chosen letters over the X's in temp, so the string must be mutable and
  // holds the real name afterwards.
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return Errorf("creating preview file: %w", SysError("mkostemp", temp, errno));
  // The descriptor served only to create the file; the streamer is given the path.
  fd.reset();
  if (Error err = streamer.RenderMP4(ctx, temp, paths)) {
    unlink(temp.c_str());
    return err;
  }
  // Both names are in the same directory, so the rename stays on one file system and replaces the
  // target in one step.
  if (rename(temp.c_str(), target.c_str()) != 0) {
    Error err = SysError("rename", temp, errno);
    unlink(temp.c_str());
    return Errorf("finalizing preview cache: %w", err);
  }
  // Flushes the directory entry so that the rename can outlast a crash. This is best effort: a
  // failure does not spoil the preview.
  if (UniqueFd parent(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); parent) {
    fsync(parent.get());
  }
  return target;
}

void ServeRenderedPreview(Request& req, ResponseWriter& w, const EpisodePreviewStreamer& streamer,
                          const std::string& cache_dir, const std::string& fallback_cache_dir,
                          const std::vector<std::string>& paths) {
  Result<std::string> file =
      RenderPreviewFile(req.Context(), streamer, cache_dir, fallback_cache_dir, paths);
  if (!file.ok()) return response::Fail(req, w, 500, "预览生成失败", file.error());
  // O_NOFOLLOW makes the open fail if the name has become a link since the render. From here on
  // the descriptor is used, so replacing the name does not change the bytes being sent.
  UniqueFd fd(open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return response::Fail(req, w, 500, "预览读取失败", SysError("open", *file, errno));
  struct stat st {};
  // The size and time are taken from the open descriptor, not the path, so they describe the very
  // file that is read.
  if (fstat(fd.get(), &st) != 0) {
    return response::Fail(req, w, 500, "预览读取失败", SysError("fstat", *file, errno));
  }
  w.Header().Set("Content-Type", "video/mp4");
  w.Header().Set("Content-Disposition", "inline; filename=\"episode-preview.mp4\"");
  // The URL stays the same when the timeline is edited, so clients must not store the answer;
  // reuse happens through the server's own cache.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  httpserver::Content content;
  content.size = st.st_size;
  content.modified =
      Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  content.content_type = "video/mp4";
  // Reads through fd, which must stay open until ServeContent returns; UniqueFd closes it at the
  // end of this function.
  content.read_at = httpserver::ReadFromFile(fd.get());
  if (Error err = httpserver::ServeContent(req, w, content)) {
    response::Fail(req, w, 500, "预览读取失败", err);
  }
}

// A render's temporary file: the 64 hexadecimal digits of its key, ".", then mkostemp's six
// letters or digits.
bool IsPreviewTempName(std::string_view name) {
  constexpr size_t kKeyDigits = 64;
  // The length is tested first because substr throws when its start lies past the end. A finished
  // "<key>.mp4" is not matched, as "mp4" is three characters and not six, so completed previews
  // are kept.
  return name.size() > kKeyDigits && IsHexTempName(name.substr(0, kKeyDigits), "", kKeyDigits) &&
         IsMkstempName(name.substr(kKeyDigits), ".");
}

}  // namespace

void RemoveInterruptedPreviewWrites(const std::string& cache_dir,
                                    const std::string& fallback_cache_dir) {
  // Every place a render may have gone; none is made here.
  std::vector<std::string> dirs;
  // Follows the choice in PreviewCacheDir: a configured directory is the only candidate. Otherwise
  // both defaults are searched, since an earlier run may have used either.
  if (std::string configured = strings::TrimSpaceCopy(cache_dir); !configured.empty()) {
    dirs.push_back(std::move(configured));
  } else {
    if (const std::string base = UserCacheDir(); !base.empty()) {
      dirs.push_back(filepath::Join(base, kUserCacheName));
    }
    if (std::string fallback = strings::TrimSpaceCopy(fallback_cache_dir); !fallback.empty()) {
      dirs.push_back(std::move(fallback));
    }
  }
  for (const std::string& dir : dirs) {
    (void)RemoveInterruptedWritesIn(dir, ProcessStartTime(), &IsPreviewTempName);
  }
}

// The default for stores without leases: it wraps the served path with an empty release, which
// PreviewFiles skips.
Result<LeasedFile> EpisodePreviewMediaStore::AcquireFile(const Context&,
                                                         const MediaAsset& asset) const {
  PLUVO_ASSIGN_OR_RETURN(std::string path, ServeFilePath(asset));
  return LeasedFile{std::move(path), nullptr};
}

// The null argument stands for having no library to consult; a store with one must override this.
Result<bool> EpisodePreviewMediaStore::MayUse(const Context& ctx, std::string_view project_id,
                                              const MediaAsset& asset) const {
  return service::media::ProjectMayUseClipAsset(ctx, nullptr, project_id, asset.id,
                                                asset.project_id);
}

// Clips starting at 4 (ready, "b"), 0 (pending, "a") and 2 (ready, " c ") give "c", "b". No video
// track, or no ready clip, gives an empty list and not an error.
Result<std::vector<std::string>> PlayableEpisodeVideoURLs(std::string_view episode) {
  EpisodePreviewEpisode decoded;
  // The structs name only the fields used here, so the timeline's other fields must be allowed or
  // decoding would fail.
  if (Error err = json::UnmarshalComplete(episode, &decoded, {.allow_unknown_fields = true})) {
    return Errorf("episode must be valid JSON: %w", err);
  }
  for (const EpisodePreviewTrack& track : decoded.tracks) {
    if (strings::TrimSpace(track.type) != "video") continue;
    // Sorted in a copy because the track is const. The stable sort keeps clips with equal starts
    // in their saved order.
    std::vector<EpisodePreviewClip> clips = track.clips;
    std::stable_sort(clips.begin(), clips.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    std::vector<std::string> urls;
    for (const EpisodePreviewClip& clip : clips) {
      std::string url = strings::TrimSpaceCopy(clip.video_url);
      if (strings::TrimSpace(clip.status) == "ready" && !url.empty()) urls.push_back(url);
    }
    // Returns after the first video track even when it yielded nothing; later video tracks are not
    // tried.
    return urls;
  }
  return std::vector<std::string>{};
}

// media and streamer may be null, and requests then get a 503. timelines is used without a check,
// so it must not be null.
EpisodePreview::EpisodePreview(std::shared_ptr<const EpisodePreviewTimelineStore> timelines,
                               std::shared_ptr<const EpisodePreviewMediaStore> media,
                               std::shared_ptr<const EpisodePreviewStreamer> streamer,
                               std::string cache_dir, std::string fallback_cache_dir)
    : timelines_(std::move(timelines)),
      media_(std::move(media)),
      streamer_(std::move(streamer)),
      cache_dir_(std::move(cache_dir)),
      fallback_cache_dir_(std::move(fallback_cache_dir)) {}

void EpisodePreview::HandleEpisodePreviewStream(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  std::optional<std::string> document =
      request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!document) return;
  // Checked before the timeline is loaded, so a server without a streamer does no store work.
  if (!streamer_) return response::Error(req, w, 503, "ffmpeg is not configured");
  Result<std::optional<service::documents::EpisodeTimelineStateResponse>> saved =
      timelines_->GetEpisodeTimelineState(req.Context(), *id, *document);
  if (!saved.ok()) {
    return response::Fail(req, w, 500, response::kInternalErrorMessage, saved.error());
  }
  if (!*saved) return response::Error(req, w, 404, "剪辑台状态不存在");
  Result<std::vector<std::string>> urls = PlayableEpisodeVideoURLs((*saved)->episode.text());
  if (!urls.ok()) return response::ErrorFromStatus(req, w, 400, urls.error());
  if (urls->empty()) return response::Error(req, w, 404, "暂无可连播的视频片段");

  // Declared outside the branches below so that the leases are released after each of them,
  // including when only some of the sources were resolved.
  std::vector<std::function<void()>> releases;
  PreviewFailure failure;
  Result<std::vector<std::string>> paths =
      PreviewFiles(req.Context(), media_.get(), *id, *urls, releases, &failure);
  // failure is filled only when PreviewFiles fails, so its status is read in this branch alone.
  if (!paths.ok()) {
    response::ErrorFromStatus(req, w, failure.status, failure.err);
  } else if (Error err = streamer_->Ready()) {
    response::ErrorFromStatus(req, w, 503, err);
  } else {
    ServeRenderedPreview(req, w, *streamer_, cache_dir_, fallback_cache_dir_, *paths);
  }
  // The leases hold the sources in place until the answer is out.
  for (const std::function<void()>& release : releases) release();
}

namespace {

// Adapts the document service to the store interface, so that the handler depends only on the one
// call it makes.
class ServiceEpisodePreviewTimelines final : public EpisodePreviewTimelineStore {
 public:
  explicit ServiceEpisodePreviewTimelines(
      std::shared_ptr<const service::documents::EpisodeTimelines> timelines)
      : timelines_(std::move(timelines)) {}
  Result<std::optional<service::documents::EpisodeTimelineStateResponse>> GetEpisodeTimelineState(
      const Context& ctx, std::string_view project_id,
      std::string_view document_id) const override {
    return timelines_->GetEpisodeTimelineState(ctx, project_id, document_id);
  }

 private:
  std::shared_ptr<const service::documents::EpisodeTimelines> timelines_;
};

}  // namespace

std::shared_ptr<const EpisodePreviewTimelineStore> NewServiceEpisodePreviewTimelines(
    std::shared_ptr<const service::documents::EpisodeTimelines> timelines) {
  return std::make_shared<ServiceEpisodePreviewTimelines>(std::move(timelines));
}

EpisodePreview NewEpisodePreview(std::shared_ptr<const EpisodePreviewTimelineStore> timelines,
                                 std::shared_ptr<const EpisodePreviewMediaStore> media,
                                 std::shared_ptr<const EpisodePreviewStreamer> streamer,
                                 std::string cache_dir, std::string fallback_cache_dir) {
  return EpisodePreview(std::move(timelines), std::move(media), std::move(streamer),
                        std::move(cache_dir), std::move(fallback_cache_dir));
}

}  // namespace pluvo::http::documents
