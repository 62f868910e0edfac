/*
 * Starts one program with posix_spawn and waits for it, polling so that an ended context can
 * interrupt the wait. RunChildProcess collects descriptor redirections and signal settings in a
 * SpawnSetup, spawns the program and hands the pid to Reap. Reap depends on that setup: it signals
 * the negative pid, which works only because the child was made leader of its own process group.
 */
#include "services/server/internal/repository/postgres/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"

namespace pluvo::repository {

namespace {

constexpr auto kKillGrace = std::chrono::seconds(2);
// Longest single wait in Reap, so an ended context is noticed within about 20 ms even while the
// child keeps running.
constexpr int kPollSliceMs = 20;

// Frees the spawn attributes and file actions on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Each flag is set only after its init call succeeds, because destroying an uninitialised object
  // is undefined.
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

// The pointers borrow from the arguments, which must outlive the result. An empty first is left
// out: {"", {"A=1"}} gives {"A=1", nullptr}, the form envp needs.
std::vector<char*> CStrings(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  if (!first.empty()) out.push_back(const_cast<char*>(first.c_str()));
  for (const std::string& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A descriptor that becomes readable when the child exits; -1 when the kernel has none.
UniqueFd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

// Waits for the child, killing its group once the context ends.
Result<int> Reap(const Context& ctx, pid_t pid) {
  UniqueFd pidfd = OpenPidFd(pid);
  bool killed = false;
  Clock::time_point kill_at{};
  while (true) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which leaves the loop free to look at the context.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Once SIGTERM has gone out the context's error is the answer, even if the child then exits
      // with status 0.
      if (killed) return ctx.Err();
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return Errorf("ended by signal %d", WTERMSIG(status));
      return Error("ended abnormally");
    }
    if (r < 0 && errno != EINTR) return SysError("waitpid", "", errno);
    if (ctx.Done()) {
      if (!killed) {
        killed = true;
        kill_at = Clock::now() + kKillGrace;
        ::kill(-pid, SIGTERM);
      } else if (Clock::now() >= kill_at) {
        ::kill(-pid, SIGKILL);
      }
    }
    // The poll result is ignored: it only shortens the wait, and waitpid above decides whether the
    // child has ended.
    if (pidfd) {
      struct pollfd p {};
      p.fd = pidfd.get();
      p.events = POLLIN;
      ::poll(&p, 1, kPollSliceMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
    }
  }
}

}  // namespace

Result<int> RunChildProcess(const Context& ctx, const ChildProcess& child) {
  if (ctx.Done()) return ctx.Err();
  SpawnSetup setup;
  // The posix_spawn family returns the error number instead of setting errno, so rc is what goes
  // to SysError.
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return SysError("posix_spawn", child.path, rc);
  }
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) {
    return SysError("posix_spawn", child.path, rc);
  }
  setup.attr_ready = true;

  // File actions run in the child in the order they are added. The closing of higher descriptors
  // must therefore come last, or the sources of these dup2 calls would already be gone.
  auto redirect = [&](int fd, int target, int null_flags) {
    return fd >= 0 ? posix_spawn_file_actions_adddup2(&setup.actions, fd, target)
                   : posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                      null_flags, 0);
  };
  int rc = redirect(child.stdin_fd, STDIN_FILENO, O_RDONLY);
  if (rc == 0) rc = redirect(child.stdout_fd, STDOUT_FILENO, O_WRONLY);
  if (rc == 0) rc = redirect(-1, STDERR_FILENO, O_WRONLY);
  // Nothing of the server's own descriptors reaches the tool.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t defaults;
  sigset_t empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so they are put back to their default action here.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  // A blocked SIGTERM would be inherited too and stay pending, leaving only the later SIGKILL to
  // end the child.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  // Attributes without their flag are ignored by posix_spawn.
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return SysError("posix_spawn", child.path, rc);

  std::vector<char*> argv = CStrings(child.path, child.args);
  std::vector<char*> envp = CStrings("", child.env);
  pid_t pid = 0;
  rc = posix_spawn(&pid, child.path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return SysError("posix_spawn", child.path, rc);
  return Reap(ctx, pid);
}

}  // namespace pluvo::repository
