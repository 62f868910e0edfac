// The MP4 renderer of episode previews: ffmpeg joins the input files, in order, each
// scaled to fit and padded to 1280x720 at 30 fps, into one H.264 file with AAC stereo
// audio; when that fails (for example a clip has no audio stream) it renders again
// without audio. The configured ffmpeg is found by the media tools lookup. A streamed,
// video-only form writes a fragmented MP4 as it is produced.
//
//   FFmpegPreviewStreamer streamer({.path = config.ffmpeg_path, .bin_dir = config.ffmpeg_bin_dir});
//   PLUVO_TRY(streamer.Ready());
//   PLUVO_TRY(streamer.RenderMP4(ctx, "/cache/x.part", {"/media/a.mp4", "/media/b.mp4"}));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::http::documents {

// What renders the preview file; the media subsystem may give another.
class EpisodePreviewStreamer {
 public:
  virtual ~EpisodePreviewStreamer() = default;
  [[nodiscard]] virtual Error RenderMP4(const Context& ctx, const std::string& output,
                                        const std::vector<std::string>& inputs) const = 0;
  // No error when rendering can run.
  [[nodiscard]] virtual Error Ready() const { return Error(); }
};

struct FFmpegLocation {
  std::string path;     // a configured executable, else
  std::string bin_dir;  // a configured tool directory, else the search path
};

class FFmpegPreviewStreamer final : public EpisodePreviewStreamer {
 public:
  // Both texts are trimmed.
  explicit FFmpegPreviewStreamer(FFmpegLocation location);

  // The output is overwritten and carries its index at the front. The run has no time
  // limit of its own: the context bounds it.
  Error RenderMP4(const Context& ctx, const std::string& output,
                  const std::vector<std::string>& inputs) const override;
  // The error of looking ffmpeg up.
  Error Ready() const override;
  // A video-only fragmented MP4 handed to write piece by piece while ffmpeg makes it. A
  // failed write ends the run with "streaming ffmpeg output: %w".
  [[nodiscard]] Error StreamFragmentedMP4(const Context& ctx,
                                          const std::function<Error(std::string_view)>& write,
                                          const std::vector<std::string>& inputs) const;

 private:
  FFmpegLocation location_;
};

// The arguments of a video-only fragmented MP4 written to standard output, in fragments
// of at most half a second.
[[nodiscard]] Result<std::vector<std::string>> BuildFFmpegPreviewArgs(
    const std::vector<std::string>& clips);

namespace internal {
// The clips trimmed, blank ones dropped, in order.
std::vector<std::string> CompactFilePaths(const std::vector<std::string>& paths);
std::string PreviewFilterGraph(size_t inputs, bool audio);
Result<std::vector<std::string>> BuildFFmpegPreviewFileArgs(const std::vector<std::string>& clips,
                                                            const std::string& output, bool audio);
}  // namespace internal

}  // namespace pluvo::http::documents
