// CaptureVideoFrame of the media facade: one frame of a project's video, taken by ffmpeg
// into a temporary PNG and saved as a new image of the project.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "packages/base/env.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/video_probe.h"
#include "services/server/internal/service/media/video_tools.h"

namespace pluvo::service::media {
namespace {

// More than any PNG of one frame; a file beyond it is not read whole.
constexpr size_t kMaxFrameBytes = 256 << 20;

// A TMPDIR of only blanks counts as unset and gives /tmp.
std::string FrameTempDirectory() {
  std::string dir = strings::TrimSpaceCopy(Getenv("TMPDIR"));
  return dir.empty() ? "/tmp" : dir;
}

// Reads up to the end of the file and returns an empty string, not an error, for an empty file;
// the caller uses that to tell that no frame was found. O_NOFOLLOW makes the open fail if the last
// part of the path is a symbolic link.
Result<std::string> ReadFrameFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return SysError("open", path, errno);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal has taken nothing, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
    // Checked after each piece, so the string passes the 256 MiB limit by at most one 64 KiB
    // buffer before the read is given up.
    if (bytes.size() > kMaxFrameBytes) return Error("extracted video frame is too large");
  }
}

}  // namespace

Result<MediaAsset> MediaAssets::CaptureVideoFrame(const Context& ctx, std::string_view project_id,
                                                  std::string_view asset_id,
                                                  const VideoFrameRequest& request) const {
  const std::string project = strings::TrimSpaceCopy(project_id);
  const std::string id = strings::TrimSpaceCopy(asset_id);
  if (project.empty() || id.empty()) return ErrInvalidVideoFrameRequest;

  // The project's view: a library project sees its linked assets, older rows their own.
  Result<FoundMediaAsset> got = GetForProject(project, id);
  // Both "no such record" and "not in this project" become the same not-found error, so the answer
  // does not tell them apart. Other failures keep their cause.
  if (!got.ok()) {
    if (Is(got.error(), domain::ErrCatalogRecordNotFound) ||
        Is(got.error(), ErrAssetNotInProject)) {
      return ErrVideoMediaAssetNotFound;
    }
    return Errorf("loading video media asset %q: %w", id, got.error());
  }
  if (!got->found || strings::TrimSpace(got->asset.project_id) != project) {
    return ErrVideoMediaAssetNotFound;
  }
  // This refers into got, which therefore has to stay alive and unchanged until the end of the
  // function.
  const MediaAsset& video = got->asset;
  if (video.kind != "video") return ErrMediaAssetNotVideo;

  Result<MediaFileLease> lease = AcquireFile(ctx, video);
  if (!lease.ok()) return ErrVideoMediaAssetNotFound;
  // The lease is held over the probe, each ffmpeg run and the save, and is given back on whichever
  // return comes first.
  OnExit released([&held = *lease] { held.release(); });

  // A stored duration spares the probe; zero or less means it is not known yet.
  double duration = video.duration_seconds;
  if (duration <= 0) {
    auto [ffmpeg_path, ffmpeg_dir] = ToolPaths();
    Result<VideoMetadata> facts = ProbeVideoMetadata(ctx, ffmpeg_dir, lease->path);
    if (!facts.ok()) return Errorf("probing video before frame capture: %w", facts.error());
    duration = facts->duration_seconds;
  }

  Result<std::string> output = StageMediaFile(FrameTempDirectory(), "quorvel-video-frame-", ".png");
  if (!output.ok()) return Errorf("creating temporary frame file: %w", output.error());
  RemovedOnExit cleanup{*output};

  // An unknown position or a time outside the video is refused here, before ffmpeg is looked up or
  // started.
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> args,
                         VideoFrameFFmpegArgs(lease->path, *output, request.position, duration,
                                              request.timestamp_seconds));
  auto [ffmpeg_path, ffmpeg_dir] = ToolPaths();
  Result<std::string> ffmpeg = ResolveMediaToolPath("ffmpeg", ffmpeg_path, ffmpeg_dir);
  if (!ffmpeg.ok()) return Errorf("resolving ffmpeg for frame capture: %w", ffmpeg.error());

  // Each call writes to the same output path and reads it back. A second call can replace the
  // first result because the arguments carry -y.
  auto extract = [&](std::vector<std::string> with) -> Result<std::string> {
    Result<std::string> ran = RunMediaTool(ctx, {.path = *ffmpeg,
                                                 .args = std::move(with),
                                                 .timeout = kVideoFrameTimeout,
                                                 .join_stderr = true});
    if (!ran.ok()) return Errorf("extracting video frame: %w", ran.error());
    Result<std::string> bytes = ReadFrameFile(*output);
    if (!bytes.ok()) return Errorf("reading extracted video frame: %w", bytes.error());
    return bytes;
  };
  // An ffmpeg run that succeeds without writing a frame gives empty bytes here and not an error,
  // which is what the retry below depends on.
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, extract(std::move(args)));
  if (bytes.empty() && request.position == "timestamp") {
    // A time after the start of the last frame (the end itself is allowed) finds no frame
    // to seek to; the frame shown then is the last one.
    PLUVO_ASSIGN_OR_RETURN(args, VideoFrameFFmpegArgs(lease->path, *output, "last", duration, 0));
    PLUVO_ASSIGN_OR_RETURN(bytes, extract(std::move(args)));
  }
  // Reached with nothing when "first" or "last" gave no frame, or when the retry gave none either.
  if (bytes.empty()) return Error("extracted video frame is empty");

  // The key keeps the time asked for, even when the last frame was taken in its place: a request
  // for 12.5 gives "#frame=timestamp:12.500".
  const std::string source_url = strings::TrimSpaceCopy(video.url) + "#frame=" +
                                 VideoFrameSourceKey(request.position, request.timestamp_seconds);
  return SaveBytesForProject(
      bytes, VideoFrameFilename(video.filename, request.position, request.timestamp_seconds),
      "image/png", source_url, project, "generation");
}

}  // namespace pluvo::service::media
