#include "packages/runtime/runner/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/pipe.h"
#include "packages/base/strings.h"
#include "packages/base/subprocess.h"
#include "packages/base/sys_error.h"
#include "packages/base/thread_start.h"
#include "packages/base/unique_fd.h"

namespace pluvo::runtime::runner {
namespace {

constexpr size_t kChunk = 32 * 1024;

// Variables of the server's environment that a third-party program may see.
constexpr std::string_view kAllowed[] = {
    "PATH",       "HOME",        "LANG",     "LC_ALL",     "TMPDIR",      "TZ",
    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
};

// The input copy ended because the run was over or the child stopped reading: no failure.
const Error& ErrInputStopped() {
  static const Error err = Sentinel("standard input stopped");
  return err;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up in the server's own search path, as a shell would.
Result<std::string> ResolveExecutable(const std::string& executable) {
  if (executable.find('/') != std::string::npos) return executable;
  if (executable.empty()) return Error("executable file not found in PATH");
  for (const std::string& dir : strings::Split(Getenv("PATH"), ":")) {
    std::string candidate = filepath::Join(dir.empty() ? "." : dir, executable);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Error("executable file not found in PATH");
}

// Copies the input source into the child's pipe on a thread of its own. The pipe does not
// block, so that the end of the run can wake a copy that the child no longer reads.
class InputCopy {
 public:
  InputCopy(Stdin source, UniqueFd pipe) : source_(std::move(source)), pipe_(std::move(pipe)) {
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ::fcntl(pipe_.get(), F_SETFL, ::fcntl(pipe_.get(), F_GETFL) | O_NONBLOCK);
    Result<std::thread> started = StartThread<std::thread>([this] { error_ = Copy(); });
    if (started.ok()) {
      thread_ = std::move(*started);
    } else {
      // The child reads an empty input, and the run fails with the reason.
      error_ = started.error();
      pipe_.reset();
    }
  }

  // Wakes the copy, closes the source and gives the copy's error.
  Error Finish() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    CloseSourceOf(source_);
    if (thread_.joinable()) thread_.join();
    return Is(error_, ErrInputStopped()) ? Error() : error_;
  }

  // A closable reader is closed when the run ends, also when it never started.
  static void CloseSourceOf(Stdin& source) {
    if (auto* reader = std::get_if<std::shared_ptr<ReadCloser>>(&source)) (*reader)->Close();
  }

 private:
  Error Copy() {
    // A write to a pipe whose reader is gone fails with EPIPE instead of ending the server;
    // the signal it raises for this thread is taken before the thread ends.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    Error err = CopyAll();
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) > 0) {
    }
    pipe_.reset();  // the child sees the end of its input
    return err;
  }

  Error CopyAll() {
    if (const std::string* data = std::get_if<std::string>(&source_)) return WriteAll(*data);
    auto& reader = std::get<std::shared_ptr<ReadCloser>>(source_);
    std::string buffer(kChunk, '\0');
    for (;;) {
      Result<size_t> n = reader->Read(buffer.data(), buffer.size());
      if (!n.ok()) return n.error();
      if (*n == 0) return Error();
      PLUVO_TRY(WriteAll(std::string_view(buffer.data(), *n)));
    }
  }

  Error WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(pipe_.get(), data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE) return ErrInputStopped();
      if (errno != EAGAIN) return SysError("write", "stdin", errno);
      struct pollfd fds[2] = {{pipe_.get(), POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return SysError("poll", "stdin", errno);
      if (fds[1].revents != 0) return ErrInputStopped();
    }
    return Error();
  }

  Stdin source_;
  UniqueFd pipe_;
  UniqueFd stop_;
  Error error_;
  std::thread thread_;
};

struct Output {
  UniqueFd fd;
  const OutputSink* sink;
  bool failed = false;
};

// Delivers both output streams until they end, or until kWaitDelay after the child's exit.
// Returns the first failure of a sink, else the wait-delay error, else nothing; the child's
// exit has been seen when it returns.
Error CollectOutput(int exit_fd, Output (&outputs)[2]) {
  Error sink_error;
  Error delay_error;
  bool exited = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string buffer(kChunk, '\0');
  while (outputs[0].fd || outputs[1].fd) {
    struct pollfd fds[3] = {{outputs[0].fd ? outputs[0].fd.get() : -1, POLLIN, 0},
                            {outputs[1].fd ? outputs[1].fd.get() : -1, POLLIN, 0},
                            {exited ? -1 : exit_fd, POLLIN, 0}};
    int rc = ::poll(fds, 3, PollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      sink_error = SysError("poll", "output", errno);
      break;
    }
    if (rc == 0) {
      delay_error = Error("wait delay expired before the output was complete");
      break;
    }
    if (fds[2].revents != 0) {
      exited = true;
      deadline = std::chrono::steady_clock::now() + kWaitDelay;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(outputs[i].fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        outputs[i].fd.reset();
        continue;
      }
      // After a sink failed its stream is still read, so that the child does not block on
      // a full pipe, but no longer delivered.
      if (!*outputs[i].sink || outputs[i].failed) continue;
      if (Error err = (*outputs[i].sink)(std::string_view(buffer.data(), n))) {
        if (!sink_error) sink_error = err;
        outputs[i].failed = true;
      }
    }
  }
  outputs[0].fd.reset();
  outputs[1].fd.reset();
  if (!exited) {
    struct pollfd fd = {exit_fd, POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
  }
  return sink_error ? sink_error : delay_error;
}

Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return Error("signal: " + name);
  }
  return Error("no exit state known");
}

}  // namespace

Error NewExitError(int exit_code, const Error& cause) {
  return WithPayload(Sprintf("process exited with code %d: %v", exit_code, cause.Message()),
                     ExitError{exit_code}, {cause}, cause.Kind());
}

std::vector<std::string> CommandEnvironment(const std::map<std::string, std::string>& env,
                                            const EnvLookup& lookup) {
  std::map<std::string, std::string> merged;
  for (std::string_view name : kAllowed) {
    if (std::optional<std::string> value = lookup(name)) merged[std::string(name)] = *value;
  }
  for (const auto& [name, value] : env) merged[name] = value;
  std::vector<std::string> entries;
  entries.reserve(merged.size());
  for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
  return entries;
}

std::pair<CommandResult, Error> Run(const Context& parent, const Command& command, CommandIO io) {
  Context ctx = parent;
  CancelFunc release;
  if (command.timeout.count() > 0) std::tie(ctx, release) = WithTimeout(parent, command.timeout);
  OnExit release_at_return([&release] { release(); });
  if (ctx.Done()) return {CommandResult{}, ctx.Err()};

  SubprocessOptions options;
  options.args = command.args;
  options.dir = command.cwd;
  options.env = CommandEnvironment(command.env);
  options.kill_at_once = true;
  options.kill_delay = kWaitDelay;

  // Standard input: the null device, the caller's file, or a pipe fed by InputCopy.
  UniqueFd stdin_read;
  UniqueFd stdin_write;
  if (const StdinFile* file = std::get_if<StdinFile>(&io.stdin_source)) {
    options.stdin_fd = file->fd;
  } else if (std::holds_alternative<std::monostate>(io.stdin_source)) {
    stdin_read = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!stdin_read) return {CommandResult{}, SysError("open", "/dev/null", errno)};
    options.stdin_fd = stdin_read.get();
  } else {
    Result<std::pair<UniqueFd, UniqueFd>> pipe = MakePipe();
    if (!pipe.ok()) {
      InputCopy::CloseSourceOf(io.stdin_source);
      return {CommandResult{}, pipe.error()};
    }
    stdin_read = std::move(pipe->first);
    stdin_write = std::move(pipe->second);
    options.stdin_fd = stdin_read.get();
  }
  Output outputs[2] = {{UniqueFd(), &io.stdout_sink, false}, {UniqueFd(), &io.stderr_sink, false}};
  UniqueFd output_writers[2];
  for (int i = 0; i < 2; ++i) {
    Result<std::pair<UniqueFd, UniqueFd>> pipe = MakePipe();
    if (!pipe.ok()) {
      InputCopy::CloseSourceOf(io.stdin_source);
      return {CommandResult{}, pipe.error()};
    }
    outputs[i].fd = std::move(pipe->first);
    output_writers[i] = std::move(pipe->second);
  }
  options.stdout_fd = output_writers[0].get();
  options.stderr_fd = output_writers[1].get();

  CommandResult result;
  result.started_at = Time::Now();
  Result<std::string> path = ResolveExecutable(command.executable);
  Result<std::unique_ptr<Subprocess>> child = path.error();
  if (path.ok()) {
    options.path = *path;
    child = Subprocess::Start(ctx, std::move(options));
  }
  if (!child.ok()) {
    InputCopy::CloseSourceOf(io.stdin_source);
    result.finished_at = Time::Now();
    return {result, Errorf("start %q: %w", command.executable, child.error())};
  }
  // Only the child holds these ends now, so the streams end with it (and its descendants).
  stdin_read.reset();
  output_writers[0].reset();
  output_writers[1].reset();
  if (io.on_start) io.on_start((*child)->pid());

  std::optional<InputCopy> input;
  if (stdin_write) input.emplace(std::move(io.stdin_source), std::move(stdin_write));

  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, (*child)->pid(), 0)));
  Error collect_error;
  if (!exit_fd) {
    collect_error = SysError("pidfd_open", "", errno);
  } else {
    collect_error = CollectOutput(exit_fd.get(), outputs);
  }
  const int status = (*child)->Close();

  Error wait_error = Join(WaitStatusError(status), collect_error);
  Error run_error = ctx.Done() ? Join(ctx.Err(), wait_error) : wait_error;
  if (input) run_error = Join(run_error, input->Finish());

  result.finished_at = Time::Now();
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.duration = result.finished_at.Sub(result.started_at);
  if (run_error) return {result, NewExitError(result.exit_code, run_error)};
  return {result, Error()};
}

}  // namespace pluvo::runtime::runner
