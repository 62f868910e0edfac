/*
 * Builds ffmpeg command lines that join clips into one MP4, and runs them. RenderMP4 finds the
 * executable, tries a render with sound and, when that fails while the request still lives,
 * removes the output and tries again with video alone. Both file renders and the argument list for
 * streaming to stdout share one set of encoder options, to which each builder adds its own
 * container options and target. The graph's output labels [v] and [a] must match the -map options
 * of that shared set.
 */
#include "services/server/internal/http/workspace/ffmpeg_preview_streamer.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/media/video_tools.h"

namespace pluvo::http::workspace {
namespace {

// One size for all clips, since concat joins only equal frames. Both numbers are even, as yuv420p
// needs.
constexpr int kCanvasWidth = 1280;
constexpr int kCanvasHeight = 720;
// The tool runner needs a limit; the request's context is the real one.
constexpr std::chrono::hours kPreviewRunLimit{24};

// Global options, inputs and encoder options, in that order. ffmpeg applies an option to the next
// file named, so a caller may append only output options and then the target. The clips must be
// trimmed and not empty, which both builders check first.
std::vector<std::string> PreviewTranscodeArgs(const std::vector<std::string>& clips, bool audio) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",
                                   "-nostdin",     "-fflags",   "+genpts"};
  // The position of each -i is the input number that the filter graph refers to, so the order must
  // stay that of clips.
  for (const std::string& clip : clips) args.insert(args.end(), {"-i", clip});
  // At 30 fps, a GOP of 30 frames with scene-cut keyframes turned off gives one keyframe each
  // second. The streaming form cuts its fragments at keyframes and depends on this spacing.
  args.insert(args.end(), {"-filter_complex",
                           internal::PreviewFilterGraph(clips.size(), audio),
                           "-map",
                           "[v]",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "veryfast",
                           "-tune",
                           "zerolatency",
                           "-crf",
                           "23",
                           "-pix_fmt",
                           "yuv420p",
                           "-r",
                           "30",
                           "-g",
                           "30",
                           "-keyint_min",
                           "30",
                           "-sc_threshold",
                           "0"});
  if (audio) {
    args.insert(args.end(),
                {"-map", "[a]", "-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-ac", "2"});
  } else {
    args.push_back("-an");
  }
  return args;
}

// The text the tool prints on success is dropped; the caller learns success or the wrapped error.
Error RunPreviewFFmpeg(const Context& ctx, const std::string& ffmpeg,
                       std::vector<std::string> args) {
  Result<std::string> run = service::media::RunMediaTool(
      ctx, {.path = ffmpeg, .args = std::move(args), .timeout = kPreviewRunLimit});
  // The runner appends ffmpeg's trimmed diagnostics after ": ".
  if (!run.ok()) return Errorf("ffmpeg preview failed: %w", run.error());
  return Error();
}

}  // namespace

namespace internal {

// Keeps order and duplicates, so a clip listed twice plays twice: {" a.mp4 ", "", "b.mp4"} gives
// {"a.mp4", "b.mp4"}.
std::vector<std::string> CompactFilePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string trimmed = strings::TrimSpaceCopy(path);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

// One chain per input brings it to a common form, then concat joins them. Two inputs with sound
// end in "[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]". With audio set, each input must have an audio
// stream, or ffmpeg fails.
std::string PreviewFilterGraph(size_t inputs, bool audio) {
  std::vector<std::string> parts;
  std::string labels;
  for (size_t i = 0; i < inputs; ++i) {
    const int64_t n = static_cast<int64_t>(i);
    const std::string video = "v" + std::to_string(i);
    // A 640x480 clip is scaled to 960x720 and gets (1280-960)/2 = 160 pixels of padding on each
    // side. setpts starts every clip at zero, as concat expects.
    parts.push_back(Sprintf(
        "[%d:v:0]scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:(ow-iw)/2:(oh-ih)/2,"
        "setsar=1,fps=30,format=yuv420p,setpts=PTS-STARTPTS[%s]",
        n, kCanvasWidth, kCanvasHeight, kCanvasWidth, kCanvasHeight, video));
    labels += "[" + video + "]";
    if (audio) {
      const std::string sound = "a" + std::to_string(i);
      parts.push_back(
          Sprintf("[%d:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,"
                  "asetpts=PTS-STARTPTS[%s]",
                  n, sound));
      // concat reads its inputs clip by clip, the video of a clip before its sound, so the labels
      // must alternate.
      labels += "[" + sound + "]";
    }
  }
  const int64_t n = static_cast<int64_t>(inputs);
  parts.push_back(audio ? Sprintf("%sconcat=n=%d:v=1:a=1[v][a]", labels, n)
                        : Sprintf("%sconcat=n=%d:v=1:a=0[v]", labels, n));
  return strings::JoinStrings(parts, ";");
}

Result<std::vector<std::string>> BuildFFmpegPreviewFileArgs(const std::vector<std::string>& clips,
                                                            const std::string& output, bool audio) {
  const std::vector<std::string> inputs = CompactFilePaths(clips);
  if (inputs.empty()) return Error("at least one video file is required");
  const std::string target = strings::TrimSpaceCopy(output);
  if (target.empty()) return Error("output file is required");
  std::vector<std::string> args = PreviewTranscodeArgs(inputs, audio);
  // faststart moves the index to the front once the file is written, which needs a seekable
  // target. "-f mp4" is named because the output may have another extension, such as ".part"; -y
  // replaces an existing file without asking.
  args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", "-y", target});
  return args;
}

}  // namespace internal

Result<std::vector<std::string>> BuildFFmpegPreviewArgs(const std::vector<std::string>& clips) {
  const std::vector<std::string> inputs = internal::CompactFilePaths(clips);
  if (inputs.empty()) return Error("at least one video file is required");
  std::vector<std::string> args = PreviewTranscodeArgs(inputs, /*audio=*/false);
  // A pipe can't be rewound to write the index, so the MP4 is fragmented: an empty moov goes
  // first, and a new fragment starts at a keyframe or after 500000 microseconds, half a second.
  args.insert(args.end(), {"-flush_packets", "1", "-muxdelay", "0", "-muxpreload", "0",
                           "-frag_duration", "500000", "-movflags",
                           "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "pipe:1"});
  return args;
}

FFmpegPreviewStreamer::FFmpegPreviewStreamer(FFmpegLocation location)
    : location_{strings::TrimSpaceCopy(location.path), strings::TrimSpaceCopy(location.bin_dir)} {}

// Looks up the executable but does not run it, so a broken ffmpeg shows up at the first render.
Error FFmpegPreviewStreamer::Ready() const {
  return service::media::ResolveMediaToolPath("ffmpeg", location_.path, location_.bin_dir).error();
}

Error FFmpegPreviewStreamer::RenderMP4(const Context& ctx, const std::string& output,
                                       const std::vector<std::string>& inputs) const {
  // Resolved once for both runs, and before the inputs are checked: a missing tool is reported
  // ahead of an empty clip list.
  PLUVO_ASSIGN_OR_RETURN(std::string ffmpeg, service::media::ResolveMediaToolPath(
                                                 "ffmpeg", location_.path, location_.bin_dir));
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> with_audio,
                         internal::BuildFFmpegPreviewFileArgs(inputs, output, /*audio=*/true));
  Error first = RunPreviewFFmpeg(ctx, ffmpeg, std::move(with_audio));
  // A request that ended gets no second run.
  if (!first || ctx.Err()) return first;
  // Any failure of the first run leads here, not just missing sound. The arguments are built anew
  // because the graph itself differs, and the caller gets the error of this second run.
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> video_only,
                         internal::BuildFFmpegPreviewFileArgs(inputs, output, /*audio=*/false));
  ::unlink(strings::TrimSpaceCopy(output).c_str());
  return RunPreviewFFmpeg(ctx, ffmpeg, std::move(video_only));
}

}  // namespace pluvo::http::workspace
