/*
 * Turns a video path into frame size and duration by running ffprobe and reading the JSON it
 * prints. Probe checks the path, picks a binary, runs it under a time limit and passes the text to
 * the parser; the first step that fails ends the probe with its error. The two parse functions
 * start no process and can be used on text alone. Nothing is remembered between calls, so the
 * binary is looked up for each probe.
 */
#include "packages/jianyingdraft/ffprobe_reader.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/subprocess.h"
#include "packages/base/sys_error.h"

namespace pluvo::jianyingdraft {
namespace {

// A probe that hangs (a stalled network mount) must not hold the export forever.
constexpr std::chrono::seconds kProbeTimeout{45};
// ffprobe's answer for a file with many streams stays far below this.
constexpr size_t kMaxProbeOutput = 16 << 20;
constexpr size_t kMaxProbeLine = 1 << 20;

// Durations are text because ffprobe prints them as quoted decimals and may print N/A. A field
// that is absent keeps its default, an empty duration or a zero size, and the later checks refuse
// those.
struct FFProbeStream {
  std::string codec_type;
  std::string duration;
  int64_t width = 0;
  int64_t height = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("codec_type", &FFProbeStream::codec_type),
      json::Field("duration", &FFProbeStream::duration),
      json::Field("width", &FFProbeStream::width), json::Field("height", &FFProbeStream::height));
};

struct FFProbeFormat {
  std::string duration;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("duration", &FFProbeFormat::duration));
};

struct FFProbeOutput {
  FFProbeFormat format;
  std::vector<FFProbeStream> streams;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("format", &FFProbeOutput::format),
                      json::Field("streams", &FFProbeOutput::streams));
};

// Follows links, so a linked binary counts. A directory named ffprobe does not.
bool IsFileAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A binary path that is not blank wins and is not checked here, so a wrong one shows only when it
// is run. After it come the tool directory and then PATH.
Result<std::string> ResolveFFProbe(const std::string& binary_path, const std::string& bin_dir) {
  if (!strings::TrimSpace(binary_path).empty()) return binary_path;
  const std::string dir = strings::TrimSpaceCopy(bin_dir);
  if (!dir.empty()) {
    // Two layouts are accepted: for /opt/tools, first /opt/tools/ffprobe and, if that is a
    // directory, /opt/tools/ffprobe/ffprobe.
    for (const std::string& candidate :
         {filepath::Join(dir, "ffprobe"), filepath::Join(dir, "ffprobe", "ffprobe")}) {
      if (IsFileAt(candidate)) return candidate;
    }
  }
  for (const std::string& entry : strings::Split(Getenv("PATH"), ":")) {
    // Shells take an empty entry for the current directory; skipping it keeps the working
    // directory out of the search.
    if (entry.empty()) continue;
    const std::string candidate = filepath::Join(entry, "ffprobe");
    // A file without execute permission is passed over and the search goes on.
    if (IsFileAt(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Error("ffprobe not found; install ffmpeg and ensure ffprobe is on PATH");
}

// Takes the raw wait status, which is not the exit code itself: a child that exits with 3 gives
// "exit status 3", one killed by signal 9 gives "signal: 9".
Error ExitError(int status) {
  if (WIFEXITED(status)) return Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Errorf("signal: %d", WTERMSIG(status));
  return Errorf("wait status %d", status);
}

// Standard output and error together, as one text, or the failure of the run.
Result<std::string> RunFFProbe(const Context& ctx, const std::string& binary,
                               const std::string& path) {
  auto [bounded, cancel] = WithTimeout(ctx, kProbeTimeout);
  SubprocessOptions options;
  options.path = binary;
  // Probe passes an absolute path, so a file name that starts with a hyphen is not read as an
  // option.
  options.args = {"-v", "error", "-print_format", "json", "-show_streams", "-show_format", path};
  // ffprobe needs nothing of the server's environment; C keeps its messages plain.
  options.env = {"PATH=" + Getenv("PATH"), "LC_ALL=C"};
  // What ffprobe says about a failure then lands in the same text and can be added to the error.
  options.stderr_to_stdout = true;
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(bounded, options);
  if (!child.ok()) {
    cancel();
    return Errorf("running ffprobe: %w", child.error());
  }
  (*child)->CloseStdin();
  std::string out;
  bool overflow = false;
  for (;;) {
    Result<std::optional<std::string>> line = (*child)->ReadLine(kMaxProbeLine);
    if (!line.ok() || !line->has_value()) break;
    // The extra 1 is the newline appended below, so the text never grows past the limit.
    if (out.size() + (*line)->size() + 1 > kMaxProbeOutput) {
      overflow = true;
      break;
    }
    out.append(**line).push_back('\n');
  }
  const int status = (*child)->Close();
  // Read before cancel(), which ends the context itself and would make a good run look cancelled.
  const Error ended = bounded.Err();
  cancel();
  Error cause;
  // The context comes first: a child stopped by the time limit also ends badly, and its status
  // would hide the real cause.
  if (ended) {
    cause = ended;
  } else if (overflow) {
    cause = Errorf("output exceeds %d bytes", static_cast<int64_t>(kMaxProbeOutput));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    cause = ExitError(status);
  } else {
    return out;
  }
  const std::string text = strings::TrimSpaceCopy(out);
  if (text.empty()) return Errorf("running ffprobe: %w", cause);
  return Errorf("running ffprobe: %w: %s", cause, text);
}

}  // namespace

Result<int64_t> ParseDurationMicros(std::string_view seconds) {
  const std::string text = strings::TrimSpaceCopy(seconds);
  if (text.empty() || text == "N/A") return Error("duration is empty");
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // The number must use up the whole text, so "4s" is refused. ERANGE catches values a double
  // cannot hold, such as 1e999.
  if (end != text.c_str() + text.size() || errno == ERANGE) {
    return Errorf("parsing duration %q: invalid syntax", text);
  }
  // strtod accepts "nan" and "inf" as numbers, so they have to be refused here.
  if (!std::isfinite(value) || value <= 0) return Error("duration must be positive");
  // For example 4.0006 becomes 4000.6, rounds to 4001 and is returned as 4001000.
  const double millis = std::round(value * 1000);                  // half away from zero
  if (millis > 9.2e12) return Error("duration must be positive");  // beyond int64 microseconds
  return static_cast<int64_t>(millis) * 1000;
}

Result<VideoMetadata> ParseFFProbeMetadata(std::string_view output) {
  FFProbeOutput decoded;
  // ffprobe prints many more fields than the structs name, so unknown ones are let through.
  if (Error err = json::UnmarshalComplete(output, &decoded, {.allow_unknown_fields = true})) {
    return Errorf("decoding ffprobe json: %w", err);
  }
  const FFProbeStream* video = nullptr;
  for (const FFProbeStream& stream : decoded.streams) {
    if (stream.codec_type == "video") {
      video = &stream;
      break;
    }
  }
  if (video == nullptr) return Error("video file has no video stream");
  // The upper bounds make the casts to int below lossless.
  if (video->width <= 0 || video->height <= 0 || video->width > INT32_MAX ||
      video->height > INT32_MAX) {
    return Error("video stream width and height are required");
  }
  Result<int64_t> duration = ParseDurationMicros(video->duration);
  // Any refusal of the stream's duration leads here, not only N/A: with "N/A" in the stream and
  // "7.25" in the container the result is 7250000.
  if (!duration.ok()) duration = ParseDurationMicros(decoded.format.duration);
  if (!duration.ok()) return Error("unable to determine video duration");
  return VideoMetadata{*duration, static_cast<int>(video->width), static_cast<int>(video->height)};
}

Result<VideoMetadata> FFProbeReader::Probe(const Context& ctx, const std::string& path) const {
  Result<std::string> abs = filepath::Abs(strings::TrimSpace(path));
  if (!abs.ok()) return Errorf("resolving video path: %w", abs.error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    if (errno == ENOENT) return Errorf("video path does not exist: %s", *abs);
    return SysError("stat", *abs, errno);
  }
  if (S_ISDIR(st.st_mode)) return Errorf("video path is a directory: %s", *abs);
  // Looked up after the path checks, so a bad path is reported as such even where ffprobe is not
  // installed.
  PLUVO_ASSIGN_OR_RETURN(std::string binary, ResolveFFProbe(binary_path_, bin_dir_));
  PLUVO_ASSIGN_OR_RETURN(std::string output, RunFFProbe(ctx, binary, *abs));
  return ParseFFProbeMetadata(output);
}

}  // namespace pluvo::jianyingdraft
