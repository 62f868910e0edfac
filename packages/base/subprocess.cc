/*
 * Runs a child as the leader of its own process group, feeds its input, reads its output by line
 * and ends it. ReadLine polls three descriptors: the output pipe, a pidfd that tells of the
 * child's exit, and an eventfd by which Terminate wakes the reader. Cancelling the context reaches
 * Terminate through a shared guard. Close shuts down once, in a fixed order: detach from the
 * context, signal the group, drop the input pipe, reap, then close the output pipe under the
 * reader's lock.
 */
#include "packages/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "packages/base/pipe.h"
#include "packages/base/sys_error.h"

namespace pluvo {
namespace {

constexpr size_t kInitialBuffer = 4096;

// A write to a pipe whose reader is gone must fail with EPIPE, not end the host.
class BlockSigpipe {
 public:
  // Blocks the signal for the calling thread alone; the one a failed write raises then stays
  // pending.
  BlockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    struct timespec zero = {0, 0};
    // A pending SIGPIPE would strike as soon as the old mask is back, so it is taken off first.
    // The zero timeout keeps this from waiting when there is none.
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

}  // namespace

Result<std::unique_ptr<Subprocess>> Subprocess::Start(const Context& ctx, SubprocessOptions options,
                                                      StartFailure* failure) {
  // Set ahead of each stage, so that any early return leaves the right value behind; the eventfd
  // and /dev/null count as kPipe too.
  if (failure) *failure = StartFailure::kPipe;
  std::pair<UniqueFd, UniqueFd> in_pipe, out_pipe;
  if (options.stdin_fd < 0) {
    PLUVO_ASSIGN_OR_RETURN(in_pipe, MakePipe());
  }
  if (options.stdout_fd < 0) {
    PLUVO_ASSIGN_OR_RETURN(out_pipe, MakePipe());
  }
  const int stdin_source = options.stdin_fd >= 0 ? options.stdin_fd : in_pipe.first.get();
  const int stdout_target = options.stdout_fd >= 0 ? options.stdout_fd : out_pipe.second.get();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return SysError("eventfd", "", errno);
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return SysError("open", "/dev/null", errno);

  if (failure) *failure = StartFailure::kSpawn;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies to 0, 1 and 2 must precede the closing from 3 upward, which also closes the
  // descriptors they are made from.
  posix_spawn_file_actions_adddup2(&actions, stdin_source, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_target, 1);
  const int stderr_source = options.stderr_to_stdout ? stdout_target
                            : options.stderr_fd >= 0 ? options.stderr_fd
                                                     : devnull.get();
  posix_spawn_file_actions_adddup2(&actions, stderr_source, 2);
  // Nothing of the host besides the three standard descriptors reaches the child, even a
  // descriptor some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals stay so across exec. Without the reset a child of a host that
  // blocks or ignores SIGTERM would not notice Terminate.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's pid, which is why killpg(pid_) reaches the
  // child and its descendants but not the host.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These arrays point into the strings of options, so options may be moved into the object only
  // after the spawn.
  std::vector<char*> argv;
  argv.push_back(options.path.data());
  for (std::string& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : options.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc and not errno goes into the error.
  int rc = ::posix_spawn(&pid, options.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SysError("spawn", options.path, rc);

  auto child = std::unique_ptr<Subprocess>(new Subprocess());
  child->options_ = std::move(options);
  child->pid_ = pid;
  child->pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child->stdin_ = std::move(in_pipe.second);
  child->stdout_ = std::move(out_pipe.first);
  child->wake_ = std::move(wake);
  if (failure) *failure = StartFailure::kNone;
  child->cancel_target_ = std::make_shared<CancelTarget>();
  child->cancel_target_->process = child.get();
  // The callback shares the guard, not the process: if it runs after Close it finds a null pointer
  // and does nothing.
  child->cancel_ = ctx.AfterCancel([target = child->cancel_target_] {
    std::lock_guard<std::mutex> lock(target->mu);
    if (target->process) target->process->Terminate();
  });
  return child;
}

Subprocess::~Subprocess() { Close(); }

Error Subprocess::WriteStdin(std::string_view data) {
  if (!stdin_) return Error("standard input closed");
  BlockSigpipe guard;
  while (!data.empty()) {
    ssize_t n = ::write(stdin_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", "stdin", errno);
    }
    // write may take only a part of the data; the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void Subprocess::CloseStdin() { stdin_.reset(); }

// The bytes from begin_ to end_ are read but not yet returned. Each pass searches them before it
// polls, so a complete line already in the buffer is returned even after termination. A refused
// line stays in the buffer, and the next call meets it again.
Result<std::optional<std::string>> Subprocess::ReadLine(size_t max_line) {
  std::lock_guard<std::mutex> reading(read_mu_);
  if (options_.stdout_fd >= 0) return std::optional<std::string>();
  if (buffer_.empty()) buffer_.resize(kInitialBuffer);
  // Marks what this call has searched already, so that a long line is not searched from its start
  // after each read.
  size_t scanned = begin_;
  while (true) {
    const char* nl =
        static_cast<const char*>(std::memchr(buffer_.data() + scanned, '\n', end_ - scanned));
    if (nl != nullptr || (eof_ && end_ > begin_)) {
      size_t stop = nl ? static_cast<size_t>(nl - buffer_.data()) : end_;
      if (stop - begin_ > max_line) return kErrLineTooLong;
      std::string line(buffer_.data() + begin_, stop - begin_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      begin_ = nl ? stop + 1 : stop;
      if (buffer_.size() > kInitialBuffer && end_ - begin_ <= kInitialBuffer) {
        // A long line grew the buffer: the rest goes back into one of the first size, so a
        // child that once wrote a long line does not keep its room for as long as it runs.
        std::string rest(kInitialBuffer, '\0');
        std::memcpy(rest.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        buffer_.swap(rest);
      }
      return std::optional<std::string>(std::move(line));
    }
    if (eof_) return std::optional<std::string>();
    scanned = end_;
    if (end_ - begin_ > max_line) return kErrLineTooLong;
    // Unread bytes move to the front before the buffer may grow. The check above leaves at most
    // max_line of them, so the capped size still exceeds a full buffer: for a max_line of 10000
    // the sizes are 4096, 8192 and 10002.
    if (begin_ > 0 && end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(std::min(buffer_.size() * 2, max_line + 2));

    // poll skips a negative descriptor. The pidfd stays readable after the exit and would
    // otherwise make each further poll return at once.
    struct pollfd fds[3] = {{stdout_.get(), POLLIN, 0},
                            {wake_.get(), POLLIN, 0},
                            {exited_at_ ? -1 : pidfd_.get(), POLLIN, 0}};
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (exited_at_) deadline = *exited_at_ + options_.kill_delay;
    int rc = ::poll(fds, 3, PollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", "stdout", errno);
    }
    if (rc == 0) {  // the child is gone and a straggler still holds the pipe
      eof_ = true;
      continue;
    }
    // Tested before the output, so bytes still in the pipe are not read once the group was
    // signalled.
    if (fds[1].revents != 0) return Error("process terminated");
    if (fds[2].revents != 0) exited_at_ = std::chrono::steady_clock::now();
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(stdout_.get(), buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", "stdout", errno);
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
}

void Subprocess::Terminate() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the first call signals. After Close has reaped the child its pid may name another
  // process, and a late call must not reach that.
  if (terminated_) return;
  terminated_ = true;
  terminated_at_ = std::chrono::steady_clock::now();
  ::killpg(pid_, options_.kill_at_once ? SIGKILL : SIGTERM);
  // Nothing reads the eventfd, so it stays readable for later polls as well.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

bool Subprocess::AwaitExit(std::chrono::milliseconds timeout) {
  struct pollfd fd = {pidfd_.get(), POLLIN, 0};
  // Fixed before the loop, so that interrupted polls do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int wait = timeout.count() < 0 ? -1 : PollTimeout(deadline);
    int rc = ::poll(&fd, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && fd.revents != 0;
  }
}

// Signal 0 only probes; EPERM means that a member exists which may not be signalled.
bool Subprocess::GroupAlive() const { return ::killpg(pid_, 0) == 0 || errno == EPERM; }

// Needs terminated_at_, so Terminate has to come first. The leader is reaped before GroupAlive is
// asked, since an unreaped leader still counts as a member.
void Subprocess::WaitAndReap() {
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard<std::mutex> lock(mu_);
    deadline = terminated_at_ + options_.kill_delay;
  }
  struct pollfd fd = {pidfd_.get(), POLLIN, 0};
  while (::poll(&fd, 1, PollTimeout(deadline)) < 0 && errno == EINTR) {
  }
  if (fd.revents == 0) ::killpg(pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  // The group outlives its leader while a descendant that ignored SIGTERM still runs; its
  // id stays reserved as long as one member is left. (The kill-at-once mode sent SIGKILL.)
  if (!options_.kill_at_once && GroupAlive()) {
    std::this_thread::sleep_until(deadline);
    ::killpg(pid_, SIGKILL);
  }
}

int Subprocess::Close() {
  std::call_once(close_once_, [this] {
    cancel_.Stop();
    if (cancel_target_) {
      // Taking the lock waits for a callback that is already inside Terminate; later ones see
      // null.
      std::lock_guard<std::mutex> lock(cancel_target_->mu);
      cancel_target_->process = nullptr;
    }
    // Must come before read_mu_ is taken: a reader waiting in poll holds that lock and leaves only
    // when woken.
    Terminate();
    stdin_.reset();
    WaitAndReap();
    std::lock_guard<std::mutex> reading(read_mu_);  // the woken reader is on its way out
    stdout_.reset();
  });
  return status_;
}

}  // namespace pluvo
