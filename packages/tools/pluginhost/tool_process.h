// ToolProcess: one child process that runs plug-in tool code or a media executable. It
// starts with an exact, minimal environment in a process group of its own; when its
// context ends the whole group gets SIGKILL at once (tool code has no claim to a graceful
// end), and its output pipe is given up at the latest 1 s after the child exited or was
// killed, even while a stray descendant still holds it.
//
//   PLUVO_ASSIGN_OR_RETURN(auto child, ToolProcess::Start(ctx, {.path = exe,
//                                          .env = ToolProcessEnvironment({"SystemRoot"})}));
//   PLUVO_ASSIGN_OR_RETURN(BoundedOutput out, child->ReadOutput(1 << 20));
//   if (!ExitedCleanly(child->Wait())) return Error("failed");
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/subprocess.h"

namespace pluvo::tools::pluginhost {

// "PATH=/usr/bin:/bin" and "LANG=C.UTF-8", then NAME=value for each of names that the
// server's environment defines (an empty value too), in the order given. Nothing else of
// the server's environment, its secrets least of all, reaches the child.
[[nodiscard]] std::vector<std::string> ToolProcessEnvironment(
    const std::vector<std::string_view>& names);

struct ToolProcessOptions {
  std::string path;               // executable, run without a shell
  std::vector<std::string> args;  // after argv[0]
  std::string dir;                // working directory; empty keeps the server's
  std::vector<std::string> env;   // exactly these entries (see ToolProcessEnvironment)
};

// Standard output kept up to a bound; what did not fit is dropped and marked, and the
// child is never blocked by the bound.
struct BoundedOutput {
  std::string data;
  bool exceeded = false;
};

// True for a wait status of a normal exit with status 0.
[[nodiscard]] bool ExitedCleanly(int wait_status);

class ToolProcess {
 public:
  // Standard error is discarded. failure tells a pipe failure from a spawn failure.
  [[nodiscard]] static Result<std::unique_ptr<ToolProcess>> Start(const Context& ctx,
                                                                  ToolProcessOptions options,
                                                                  StartFailure* failure = nullptr);
  ~ToolProcess();  // Kill(), then Wait()
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  pid_t pid() const { return child_->pid(); }

  // Writes all of data; fails once the child closed its end.
  [[nodiscard]] Error WriteStdin(std::string_view data);
  void CloseStdin();

  // The next line of standard output without its line feed, or nullopt at its end; a
  // line longer than max_line fails. Ends once the child is killed.
  [[nodiscard]] Result<std::optional<std::string>> ReadLine(size_t max_line);

  // Everything left on standard output, up to limit bytes (lines joined with line feeds).
  // A line longer than limit cannot be kept in part and skipped, so it marks the output
  // exceeded and kills the child. Fails only when the pipe cannot be read.
  [[nodiscard]] Result<BoundedOutput> ReadOutput(size_t limit);

  // SIGKILL to the whole group now (nothing once the child has been reaped).
  void Kill();

  // Once: waits for the child to exit (the end of its context kills it), kills what it
  // left running in its group, closes the pipes and reaps it. Later calls give the same
  // wait status. The destructor kills the child first.
  int Wait();

 private:
  struct KillTarget {
    std::mutex mu;
    pid_t group = -1;  // -1 once reaped, so a reused id is never signalled
  };

  ToolProcess() = default;

  std::unique_ptr<Subprocess> child_;
  std::shared_ptr<KillTarget> target_;
  CancelRegistration cancel_;
  std::once_flag wait_once_;
  int status_ = -1;
};

}  // namespace pluvo::tools::pluginhost
