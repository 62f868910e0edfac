// The records of one external command: what to run, its streams, how it ended, and the error
// of a run whose child had started (which carries the exit code).
//
//   runner::Command cmd{.executable = "npm", .args = {"ci"}, .timeout = std::chrono::minutes(30)};
//   auto [result, err] = runner::Run(ctx, cmd, {.stdout_sink = log, .stderr_sink = log});
//   if (const runner::ExitError* exit = As<runner::ExitError>(err)) code = exit->exit_code;
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::runtime::runner {

struct Command {
  std::string executable;  // a path, or a bare name looked up in the server's PATH
  std::vector<std::string> args;
  std::string cwd;                         // empty: the server's working directory
  std::map<std::string, std::string> env;  // laid over the allow-listed environment
  std::chrono::nanoseconds timeout{0};     // zero or negative: no limit
};

// An open file handed to the child as its standard input; the run does not close it.
struct StdinFile {
  int fd = -1;
};

// A source of standard input whose Close interrupts a Read blocked on another thread.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Up to size bytes into buffer; 0 at the end of the input.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual void Close() = 0;
};

// Absent (the null device), an open file, bytes in memory, or a closable reader.
using Stdin = std::variant<std::monostate, StdinFile, std::string, std::shared_ptr<ReadCloser>>;

// Receives a run's output; a failure stops the delivery of that stream and fails the run.
using OutputSink = std::function<Error(std::string_view data)>;

struct CommandIO {
  Stdin stdin_source;
  OutputSink stdout_sink;  // empty: discarded
  OutputSink stderr_sink;  // empty: discarded
  // Called once, right after the child started, with its process id (which is also its
  // process group's), for callers that signal a long-running child themselves.
  std::function<void(int pid)> on_start;
};

struct CommandResult {
  // The exit status; -1 when the child never started or was ended by a signal.
  int exit_code = -1;
  Time started_at;   // wall clock, just before the start
  Time finished_at;  // after the child ended and its output was delivered
  std::chrono::nanoseconds duration{0};
};

// The payload of the error of a run whose child had started: "process exited with code
// <exit_code>: <cause>", with the cause (a time-out, a cancellation, the exit status)
// testable through it.
struct ExitError {
  int exit_code = -1;
};

[[nodiscard]] Error NewExitError(int exit_code, const Error& cause);

}  // namespace pluvo::runtime::runner
