#include "services/server/internal/http/workspace/ffmpeg_preview_streamer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "packages/base/env.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/subprocess.h"

namespace pluvo::http::workspace {
namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxErrorOutput = 4096;

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::vector<std::string> RenderArgs(const std::string& output,
                                    const std::vector<std::string>& inputs, bool audio) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
  std::string filter;
  std::string joined;
  for (size_t i = 0; i < inputs.size(); ++i) {
    args.insert(args.end(), {"-i", inputs[i]});
    const std::string n = std::to_string(i);
    filter += "[" + n + ":v]scale=1280:720:force_original_aspect_ratio=decrease," +
              "pad=1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30,format=yuv420p[v" + n + "];";
    joined += "[v" + n + "]";
    if (audio) {
      filter += "[" + n + ":a]aresample=48000,aformat=channel_layouts=stereo[a" + n + "];";
      joined += "[a" + n + "]";
    }
  }
  filter += joined + "concat=n=" + std::to_string(inputs.size()) + ":v=1:a=" + (audio ? "1" : "0") +
            "[v]" + (audio ? "[a]" : "");
  args.insert(args.end(), {"-filter_complex", filter, "-map", "[v]"});
  if (audio) args.insert(args.end(), {"-map", "[a]", "-c:a", "aac", "-ar", "48000", "-ac", "2"});
  // The output carries no .mp4 name while it is written, so the format is named.
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-r", "30", "-movflags",
                           "+faststart", "-f", "mp4", output});
  return args;
}

// Runs ffmpeg with its diagnostics joined to standard output (through a shell that only
// redirects: the arguments stay positional and are never parsed by it).
Error Run(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& args) {
  SubprocessOptions options;
  options.path = "/bin/sh";
  options.args = {"-c", "exec \"$0\" \"$@\" 2>&1", ffmpeg};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Subprocess> child, Subprocess::Start(ctx, options));
  child->CloseStdin();
  std::string tail;
  for (;;) {
    Result<std::optional<std::string>> line = child->ReadLine(kMaxLine);
    if (!line.ok() || !line->has_value()) break;
    tail += **line + "\n";
    if (tail.size() > kMaxErrorOutput) tail.erase(0, tail.size() - kMaxErrorOutput);
  }
  const int status = child->Close();
  if (ctx.Err()) return ctx.Err();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  return Errorf("ffmpeg preview failed: %w: %s", Errorf("exit status %d", status),
                strings::TrimSpace(tail));
}

}  // namespace

FFmpegPreviewStreamer FFmpegPreviewStreamer::FromEnvironment() {
  return FFmpegPreviewStreamer(
      {.path = Getenv("QUORVEL_FFMPEG_PATH"), .bin_dir = Getenv("QUORVEL_FFMPEG_BIN_DIR")});
}

Result<std::string> FFmpegPreviewStreamer::Executable() const {
  const std::string path = strings::TrimSpaceCopy(location_.path);
  if (!path.empty()) {
    if (IsExecutable(path)) return path;
    return Errorf("%s binary was not found; set QUORVEL_FFMPEG_PATH or QUORVEL_FFMPEG_BIN_DIR",
                  "ffmpeg");
  }
  const std::string dir = strings::TrimSpaceCopy(location_.bin_dir);
  if (!dir.empty()) {
    if (IsExecutable(dir + "/ffmpeg")) return dir + "/ffmpeg";
    return Errorf("%s binary was not found in %s", "ffmpeg", dir);
  }
  for (const std::string& entry : strings::Split(Getenv("PATH"), ":")) {
    if (!entry.empty() && IsExecutable(entry + "/ffmpeg")) return entry + "/ffmpeg";
  }
  return Errorf("%s binary was not found; set QUORVEL_FFMPEG_PATH or QUORVEL_FFMPEG_BIN_DIR",
                "ffmpeg");
}

Error FFmpegPreviewStreamer::Ready() const { return Executable().error(); }

Error FFmpegPreviewStreamer::RenderMP4(const Context& ctx, const std::string& output,
                                       const std::vector<std::string>& inputs) const {
  PLUVO_ASSIGN_OR_RETURN(std::string ffmpeg, Executable());
  if (inputs.empty()) return Error("at least one video file is required");
  if (strings::TrimSpace(output).empty()) return Error("output file is required");
  Error with_audio = Run(ctx, ffmpeg, RenderArgs(output, inputs, /*audio=*/true));
  if (!with_audio || ctx.Err()) return with_audio;
  unlink(output.c_str());
  return Run(ctx, ffmpeg, RenderArgs(output, inputs, /*audio=*/false));
}

}  // namespace pluvo::http::workspace
