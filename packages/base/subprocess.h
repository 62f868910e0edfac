// One child process with pipes for its standard input and output, leading a process group
// of its own, started with an exact environment and no inherited descriptor besides its
// pipes. Cancelling the context sends SIGTERM to the whole group and SIGKILL 1 s later
// (or SIGKILL at once, in the kill-at-once mode).
//
//   PLUVO_ASSIGN_OR_RETURN(auto child, Subprocess::Start(ctx, {.path = exe, .env = env}));
//   PLUVO_TRY(child->WriteStdin(line));
//   PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> reply, child->ReadLine(kMaxLine));
#pragma once

#include <sys/types.h>

#include <chrono>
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
#include "packages/base/unique_fd.h"

namespace pluvo {

struct SubprocessOptions {
  std::string path;               // executable, run without a shell
  std::vector<std::string> args;  // after argv[0], which is path
  std::string dir;                // working directory; empty keeps the host's
  std::vector<std::string> env;   // exactly these NAME=value entries
  // Standard error: /dev/null, unless joined to the output pipe or given as a descriptor
  // of the caller's (which the child gets a duplicate of).
  bool stderr_to_stdout = false;
  int stderr_fd = -1;
  // Standard input and output: pipes of this object, unless given as descriptors of the
  // caller's (the child gets duplicates; WriteStdin and ReadLine then have no pipe).
  int stdin_fd = -1;
  int stdout_fd = -1;
  // SIGKILL to the group at once wherever SIGTERM would come first, for children that have
  // no claim to a graceful end.
  bool kill_at_once = false;
  // How long a group may outlive SIGTERM, and the pipes the exit of the child.
  std::chrono::milliseconds kill_delay{1000};
};

// Where starting failed: callers report the two differently.
enum class StartFailure { kNone, kPipe, kSpawn };

// ReadLine's refusal of a line above its bound.
inline const Error kErrLineTooLong = Sentinel("line too long");

class Subprocess {
 public:
  // The pipes are made first (kPipe), then the child is spawned (kSpawn).
  static Result<std::unique_ptr<Subprocess>> Start(const Context& ctx, SubprocessOptions options,
                                                   StartFailure* failure = nullptr);
  ~Subprocess();  // Close()
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of data; fails once the child closed its end.
  Error WriteStdin(std::string_view data);
  void CloseStdin();

  // The next line without its line feed (a carriage return before it is dropped; the last
  // line may end at end of file), or nullopt at the end of output. The buffer starts at
  // 4 KiB and grows only as a line needs; a line longer than max_line fails with
  // kErrLineTooLong. Ends early
  // when the context is cancelled, or 1 s after the child exited (a grandchild holding
  // the pipe does not keep the reader waiting).
  Result<std::optional<std::string>> ReadLine(size_t max_line);

  // SIGTERM to the group now and SIGKILL after the kill delay unless the group is gone.
  void Terminate();

  // Waits, without reaping, until the child has exited or the timeout passed (a negative
  // one waits without limit): true once it exited. For callers that end the child in an
  // order of their own before Close reaps it.
  bool AwaitExit(std::chrono::milliseconds timeout);

  // Once: terminate, close both pipes, wait for the child. Later calls give the same
  // wait status (as from waitpid). May come from another thread while ReadLine waits: the
  // reader is woken and the output pipe is closed only once it has left.
  int Close();

 private:
  Subprocess() = default;
  void WaitAndReap();
  bool GroupAlive() const;

  SubprocessOptions options_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd wake_;  // eventfd: readable once terminated
  CancelRegistration cancel_;
  // The cancellation callback may run on another thread while this object closes: it
  // reaches the process only through this guard, which Close clears first.
  struct CancelTarget {
    std::mutex mu;
    Subprocess* process = nullptr;
  };
  std::shared_ptr<CancelTarget> cancel_target_;
  std::mutex mu_;
  bool terminated_ = false;                              // guarded by mu_
  std::chrono::steady_clock::time_point terminated_at_;  // guarded by mu_
  std::once_flag close_once_;
  int status_ = -1;

  // Held by ReadLine throughout; Close closes the output pipe under it, so a reader on
  // another thread never meets a closed (or reused) descriptor.
  std::mutex read_mu_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::optional<std::chrono::steady_clock::time_point> exited_at_;
};

}  // namespace pluvo
