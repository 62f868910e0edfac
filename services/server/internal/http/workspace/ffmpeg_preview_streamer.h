// The MP4 renderer of episode previews: ffmpeg joins the input files, each scaled and
// padded to 1280x720 at 30 fps, into one H.264 file with AAC stereo audio, or without
// audio when the inputs have none.
//
//   FFmpegPreviewStreamer streamer({.path = Getenv("QUORVEL_FFMPEG_PATH")});
//   PLUVO_TRY(streamer.Ready());
//   PLUVO_TRY(streamer.RenderMP4(ctx, "/cache/x.part", {"/media/a.mp4", "/media/b.mp4"}));
#pragma once

#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::http::workspace {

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
  explicit FFmpegPreviewStreamer(FFmpegLocation location) : location_(std::move(location)) {}
  // The location from QUORVEL_FFMPEG_PATH and QUORVEL_FFMPEG_BIN_DIR.
  [[nodiscard]] static FFmpegPreviewStreamer FromEnvironment();

  Error RenderMP4(const Context& ctx, const std::string& output,
                  const std::vector<std::string>& inputs) const override;
  Error Ready() const override;

 private:
  Result<std::string> Executable() const;
  FFmpegLocation location_;
};

}  // namespace pluvo::http::workspace
