/*
 * Finds the ffmpeg and ffprobe executables and runs one as a child process, answering its output
 * as text. ResolveMediaToolPath tests candidates through ExecutablePath, and the path it gives
 * goes into the command that RunMediaTool starts. RunMediaTool gathers standard output line by
 * line, then turns an ended context, too much output or a bad exit into one error that carries the
 * tail of the diagnostics. A temporary path from StageMediaFile can be held in a RemovedOnExit,
 * which unlinks it at the end of the scope.
 */
#include "services/server/internal/service/media/video_tools.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/subprocess.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"

namespace pluvo::service::media {
namespace {

// ffprobe's JSON of a file with many streams stays far below this.
constexpr size_t kMaxToolOutput = 16 << 20;
constexpr size_t kMaxToolLine = 1 << 20;
// The end of a long diagnostic says what went wrong.
constexpr size_t kMaxDiagnostics = 4096;

// Cuts first and trims after, so the result may be shorter than the limit: of 5000 bytes the first
// 904 go, then the blanks around the rest.
std::string Tail(std::string text) {
  if (text.size() > kMaxDiagnostics) text.erase(0, text.size() - kMaxDiagnostics);
  return strings::TrimSpaceCopy(text);
}

std::string ReadBack(int fd) {
  std::string out;
  // An inherited descriptor shares its offset with the child's writes, so reading has to start
  // over from the beginning.
  if (::lseek(fd, 0, SEEK_SET) < 0) return out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Cutting only past 16384 bytes, down to the last 4096, bounds the memory without moving the
    // text on every read.
    if (out.size() > 4 * kMaxDiagnostics) out.erase(0, out.size() - kMaxDiagnostics);
  }
  return out;
}

// The code and the signal number mean something only after the matching test: a raw status of 256
// gives "exit status 1", 9 gives "signal: 9".
Error ExitError(int status) {
  if (WIFEXITED(status)) return Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Errorf("signal: %d", WTERMSIG(status));
  return Errorf("wait status %d", status);
}

}  // namespace

Error UnusableMediaFile(const Error& err) {
  return WrapWithMessage(err.Message(), {err, ErrUnusableMediaFile});
}

Result<std::string> ExecutablePath(std::string_view path) {
  Result<std::string> abs = filepath::Abs(path);
  if (!abs.ok()) return Errorf("resolving ffmpeg path %s: %w", path, abs.error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    return Errorf("checking ffmpeg path %s: %w", *abs, SysError("stat", *abs, errno));
  }
  // Directories usually carry execute bits too, so they must be refused before the bits are
  // tested.
  if (S_ISDIR(st.st_mode)) return Errorf("ffmpeg path %s is a directory", *abs);
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return Errorf("ffmpeg path %s is not executable", *abs);
  }
  return *abs;
}

Result<std::string> ResolveMediaToolPath(std::string_view name, std::string_view configured_path,
                                         std::string_view tool_dir) {
  const std::string configured = strings::TrimSpaceCopy(configured_path);
  // A configured path is final: when it fails, its error is answered and neither the directory nor
  // PATH is tried.
  if (!configured.empty()) return ExecutablePath(configured);
  const std::string dir = strings::TrimSpaceCopy(tool_dir);
  if (!dir.empty()) {
    for (const std::string& candidate :
         {filepath::Join(dir, name), filepath::Join(dir, name, name)}) {
      Result<std::string> found = ExecutablePath(candidate);
      if (found.ok()) return found;
    }
    // A tool directory that was given but lacks the tool ends the search as well; PATH is used
    // only when the directory is blank.
    return Errorf("%s binary was not found in %s", name, dir);
  }
  for (const std::string& entry : strings::Split(Getenv("PATH"), ":")) {
    // An empty PATH entry conventionally means the current directory, which is not searched here.
    if (entry.empty()) continue;
    Result<std::string> found = ExecutablePath(filepath::Join(entry, name));
    if (found.ok()) return found;
  }
  return Errorf("%s binary was not found; set QUORVEL_FFMPEG_PATH or QUORVEL_FFMPEG_BIN_DIR", name);
}

Result<std::string> RunMediaTool(const Context& ctx, MediaToolCommand command) {
  auto [bounded, cancel] = WithTimeout(ctx, command.timeout);
  SubprocessOptions options;
  options.path = std::move(command.path);
  options.args = std::move(command.args);
  // The tools need nothing of the server's environment; C keeps their messages plain.
  options.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
  UniqueFd diagnostics;
  if (command.join_stderr) {
    options.stderr_to_stdout = true;
  } else {
    // A memory file rather than a pipe: the child can write any amount of diagnostics without
    // blocking while this thread reads only its standard output.
    diagnostics = UniqueFd(::memfd_create("media-tool-stderr", MFD_CLOEXEC));
    if (!diagnostics) return SysError("memfd_create", "media tool diagnostics", errno);
    options.stderr_fd = diagnostics.get();
  }
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Subprocess> child, Subprocess::Start(bounded, options));
  child->CloseStdin();

  std::string out;
  bool overflow = false;
  for (;;) {
    Result<std::optional<std::string>> line = child->ReadLine(kMaxToolLine);
    if (!line.ok() || !line->has_value()) break;
    // The 1 is the newline put back below.
    if (out.size() + (*line)->size() + 1 > kMaxToolOutput) {
      overflow = true;
      break;
    }
    out.append(**line).push_back('\n');
  }
  const int status = child->Close();
  // Read before cancel(), which ends the bounded context itself.
  const Error ended = bounded.Err();
  cancel();
  std::string text = Tail(command.join_stderr ? out : ReadBack(diagnostics.get()));

  Error cause;
  // The context comes first: a child killed at the time limit also ends by a signal, and the
  // message would otherwise name that signal.
  if (ended) {
    cause = ended;
  } else if (overflow) {
    cause = Errorf("output exceeds %d bytes", static_cast<int64_t>(kMaxToolOutput));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    cause = ExitError(status);
  } else {
    return out;
  }
  // The caller's own end says nothing about the file.
  if (!ctx.Done()) cause = UnusableMediaFile(cause);
  if (text.empty()) return cause;
  return Errorf("%w: %s", cause, text);
}

Result<std::string> StageMediaFile(const std::string& dir, const std::string& prefix,
                                   const std::string& suffix) {
  std::string pattern = filepath::Join(dir, prefix + "XXXXXX" + suffix);
  // The six X are replaced in place, so pattern becomes the real path; the suffix length (4 for
  // ".mp4") tells the call where they end.
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return SysError("create", pattern, errno);
  if (::close(fd) != 0) {
    // unlink may overwrite errno.
    const int saved = errno;
    ::unlink(pattern.c_str());
    return SysError("close", pattern, saved);
  }
  return pattern;
}

RemovedOnExit::~RemovedOnExit() {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace pluvo::service::media
