/*
 * Builds ffmpeg command lines that bring clips to one common format and join them, then runs them
 * in one of two ways. Both ways share the same transcode arguments and differ in the muxer options
 * appended after them. The file render uses the media tool runner, with audio first and then, if
 * that fails while the context is still live, without it. The stream render starts the child
 * itself: raw video bytes go through a private pipe to the caller's callback while a second thread
 * collects diagnostics. That thread has to be joined before the child is closed and the
 * diagnostics are read.
 */
#include "services/server/internal/http/documents/ffmpeg_preview_streamer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/subprocess.h"
#include "packages/base/sys_error.h"
#include "packages/base/thread_start.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/service/media/video_tools.h"

namespace pluvo::http::documents {
namespace {

// Both sides are even, which libx264 needs for yuv420p.
constexpr int kCanvasWidth = 1280;
constexpr int kCanvasHeight = 720;
// The tool runner needs a limit; the request's context is the real one.
constexpr std::chrono::hours kPreviewRunLimit{24};

std::vector<std::string> PreviewTranscodeArgs(const std::vector<std::string>& clips, bool audio) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",
                                   "-nostdin",     "-fflags",   "+genpts"};
  // The order of the -i options fixes the stream indexes: the first clip is [0:v:0] in the filter
  // graph, the second [1:v:0].
  for (const std::string& clip : clips) args.insert(args.end(), {"-i", clip});
  // With scene-cut detection off and both GOP bounds at 30, a key frame falls every 30 frames, one
  // second at 30 fps. The fragmented form can cut at these key frames.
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
    // The [a] label exists only in a graph built with audio, so the graph and this mapping must
    // get the same flag.
    args.insert(args.end(),
                {"-map", "[a]", "-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-ac", "2"});
  } else {
    args.push_back("-an");
  }
  return args;
}

Error RunPreviewFFmpeg(const Context& ctx, const std::string& ffmpeg,
                       std::vector<std::string> args) {
  Result<std::string> run = service::media::RunMediaTool(
      ctx, {.path = ffmpeg, .args = std::move(args), .timeout = kPreviewRunLimit});
  // The runner appends ffmpeg's trimmed diagnostics after ": ".
  if (!run.ok()) return Errorf("ffmpeg preview failed: %w", run.error());
  return Error();
}

constexpr size_t kMaxDiagnosticLine = 64 * 1024;
// Bounds the diagnostics kept in memory; the newest bytes survive, as ffmpeg's last lines usually
// name the failure.
constexpr size_t kMaxDiagnostics = 4096;

// Turns a raw wait status into text: a child that returned 1 gives "exit status 1", one killed by
// SIGKILL gives "signal: 9".
Error PreviewExitError(int status) {
  if (WIFEXITED(status)) return Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Errorf("signal: %d", WTERMSIG(status));
  return Errorf("wait status %d", status);
}

}  // namespace

namespace internal {

std::vector<std::string> CompactFilePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string trimmed = strings::TrimSpaceCopy(path);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

// Emits one video chain per input, one audio chain per input when asked, and a final concat,
// joined by ";". The concat filter needs equal frame sizes and its labels grouped by clip, so two
// inputs with audio end in [v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]. Both argument builders refuse
// an empty list before calling this.
std::string PreviewFilterGraph(size_t inputs, bool audio) {
  std::vector<std::string> parts;
  std::string labels;
  for (size_t i = 0; i < inputs; ++i) {
    const int64_t n = static_cast<int64_t>(i);
    const std::string video = "v" + std::to_string(i);
    // A 1080x1920 clip shrinks by 720/1920 to 405x720 and pad centres it on the canvas. Resetting
    // the timestamps starts each clip at zero, as concat expects, since it shifts the segments
    // itself.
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
  // Since -nostdin rules out a prompt, -y is what lets ffmpeg replace an existing output. Naming
  // the format keeps the output's extension from mattering, so a name such as x.tmp works.
  args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", "-y", target});
  return args;
}

}  // namespace internal

Result<std::vector<std::string>> BuildFFmpegPreviewArgs(const std::vector<std::string>& clips) {
  const std::vector<std::string> inputs = internal::CompactFilePaths(clips);
  if (inputs.empty()) return Error("at least one video file is required");
  std::vector<std::string> args = PreviewTranscodeArgs(inputs, /*audio=*/false);
  // A pipe can't be rewound to fill in an index, so empty_moov puts a header without samples first
  // and each fragment describes its own. The fragment duration is in microseconds.
  args.insert(args.end(), {"-flush_packets", "1", "-muxdelay", "0", "-muxpreload", "0",
                           "-frag_duration", "500000", "-movflags",
                           "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "pipe:1"});
  return args;
}

FFmpegPreviewStreamer::FFmpegPreviewStreamer(FFmpegLocation location)
    : location_{strings::TrimSpaceCopy(location.path), strings::TrimSpaceCopy(location.bin_dir)} {}

// Nothing found here is cached: both renderers repeat the lookup at each call.
Error FFmpegPreviewStreamer::Ready() const {
  return service::media::ResolveMediaToolPath("ffmpeg", location_.path, location_.bin_dir).error();
}

// Any failure of the first run leads to the second, not just a missing audio stream. An unreadable
// clip therefore costs two runs, and the caller sees the second run's error.
Error FFmpegPreviewStreamer::RenderMP4(const Context& ctx, const std::string& output,
                                       const std::vector<std::string>& inputs) const {
  PLUVO_ASSIGN_OR_RETURN(std::string ffmpeg, service::media::ResolveMediaToolPath(
                                                 "ffmpeg", location_.path, location_.bin_dir));
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> with_audio,
                         internal::BuildFFmpegPreviewFileArgs(inputs, output, /*audio=*/true));
  Error first = RunPreviewFFmpeg(ctx, ffmpeg, std::move(with_audio));
  // A request that ended gets no second run.
  if (!first || ctx.Err()) return first;
  // Only the audio flag differs from the first run. What that run left at the output path is
  // removed before the retry, and it doesn't matter if there was nothing to remove.
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> video_only,
                         internal::BuildFFmpegPreviewFileArgs(inputs, output, /*audio=*/false));
  ::unlink(strings::TrimSpaceCopy(output).c_str());
  return RunPreviewFFmpeg(ctx, ffmpeg, std::move(video_only));
}

}  // namespace pluvo::http::documents

namespace pluvo::http::documents {

// Calls write on the calling thread, and the next read waits until it returns. The view points
// into a reused buffer, so write must copy what it wants to keep. An error can come after pieces
// were already delivered.
Error FFmpegPreviewStreamer::StreamFragmentedMP4(
    const Context& ctx, const std::function<Error(std::string_view)>& write,
    const std::vector<std::string>& inputs) const {
  PLUVO_ASSIGN_OR_RETURN(std::string ffmpeg, service::media::ResolveMediaToolPath(
                                                 "ffmpeg", location_.path, location_.bin_dir));
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> args, BuildFFmpegPreviewArgs(inputs));

  // The runner's own output pipe is read by lines; the video needs its bytes as they are.
  // So the video goes to a pipe of ours, handed over as the child's standard error, and a
  // shell that only swaps the two descriptors (the arguments stay positional, never
  // parsed) sends ffmpeg's diagnostics to the line pipe.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Errorf("opening ffmpeg stdout: %w", SysError("pipe2", "ffmpeg stdout", errno));
  }
  UniqueFd video(fds[0]);
  UniqueFd video_end(fds[1]);
  SubprocessOptions options;
  options.path = "/bin/sh";
  // The shell's $0 is ffmpeg's path and "$@" its arguments. Descriptor 3 saves the line pipe, 1
  // moves to the video pipe, 2 takes the saved line pipe, and 3 is closed. Because of exec, the
  // wait status is ffmpeg's own.
  options.args = {"-c", "exec \"$0\" \"$@\" 3>&1 1>&2 2>&3 3>&-", ffmpeg};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
  options.stderr_fd = video_end.get();
  Result<std::unique_ptr<Subprocess>> started = Subprocess::Start(ctx, options);
  video_end.reset();  // the child holds its own copy: the pipe ends when ffmpeg does
  if (!started.ok()) return Errorf("starting ffmpeg: %w", started.error());
  std::unique_ptr<Subprocess> child = std::move(*started);
  child->CloseStdin();

  // Written by the drain thread alone until the join and read here only after it, so it needs no
  // lock.
  std::string diagnostics;
  Result<std::thread> drain = StartThread<std::thread>([&] {
    for (;;) {
      Result<std::optional<std::string>> line = child->ReadLine(kMaxDiagnosticLine);
      if (!line.ok() || !line->has_value()) break;
      diagnostics += **line + "\n";
      // At 5000 bytes the first 904 go, leaving the last 4096.
      if (diagnostics.size() > kMaxDiagnostics) {
        diagnostics.erase(0, diagnostics.size() - kMaxDiagnostics);
      }
    }
  });
  if (!drain.ok()) {
    // Nobody would read its diagnostics: ffmpeg could fill that pipe and stall.
    child->Terminate();
    child->Close();
    return Errorf("starting ffmpeg: %w", drain.error());
  }

  Error copy;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(video.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy = SysError("read", "ffmpeg stdout", errno);
      break;
    }
    // End of file comes once no process holds the write end any more.
    if (n == 0) break;
    if (Error err = write(std::string_view(buffer, static_cast<size_t>(n)))) {
      copy = err;
      break;
    }
  }
  if (copy) child->Terminate();
  video.reset();  // a writer that gave up must not leave ffmpeg blocked on a full pipe
  // The thread uses child and diagnostics by reference, so it must end before either is touched
  // here.
  drain->join();
  const int status = child->Close();
  // A copy error wins over the exit status, which after Terminate would only reflect the kill. An
  // ended context comes next, then the child's own status.
  if (copy) return Errorf("streaming ffmpeg output: %w", copy);
  Error run;
  if (ctx.Err()) {
    run = ctx.Err();
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run = PreviewExitError(status);
  } else {
    return Error();
  }
  const std::string text = strings::TrimSpaceCopy(diagnostics);
  if (text.empty()) return Errorf("ffmpeg preview failed: %w", run);
  return Errorf("ffmpeg preview failed: %w: %s", run, text);
}

}  // namespace pluvo::http::documents
