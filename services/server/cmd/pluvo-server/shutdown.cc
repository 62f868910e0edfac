#include "services/server/cmd/pluvo-server/shutdown.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/thread_start.h"

namespace pluvo::cmd {

namespace {

// The write end of the running signal watcher's pipe; the handler only writes a byte.
std::atomic<int> g_signal_pipe{-1};

void OnSignal(int signo) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    char byte = static_cast<char>(signo);
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void Close() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

// Waits until one of the two descriptors is readable; gives the one that is (or -1 on a
// poll failure other than an interruption).
int WaitReadable(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (true) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (fds[1].revents != 0) return b;
    if (fds[0].revents != 0) return a;
  }
}

// A stoppable thread: Stop wakes it through a pipe and joins it, once.
class Watcher {
 public:
  bool Open() { return stop_.Open(); }
  int stop_fd() const { return stop_.read; }
  // False when no thread could be started.
  bool Run(std::function<void()> body) {
    Result<std::thread> started = StartThread<std::thread>(std::move(body));
    if (!started.ok()) return false;
    thread_ = std::move(*started);
    return true;
  }
  void Stop(const std::function<void()>& before_wake = nullptr) {
    std::call_once(once_, [&] {
      if (before_wake) before_wake();
      char byte = 0;
      ssize_t ignored = ::write(stop_.write, &byte, 1);
      (void)ignored;
      if (thread_.joinable()) thread_.join();
      stop_.Close();
    });
  }

 private:
  Pipe stop_;
  std::thread thread_;
  std::once_flag once_;
};

class SignalWatch {
 public:
  bool Install() {
    if (!signals_.Open()) return false;
    g_signal_pipe.store(signals_.write);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // A signal that arrives before the watcher restored the dispositions already gets the
    // default action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    return true;
  }
  // Delivery to the watcher ends: later signals get their earlier disposition again.
  void Restore() {
    std::call_once(restored_, [&] {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
      g_signal_pipe.store(-1);
    });
  }
  int fd() const { return signals_.read; }
  void Close() { signals_.Close(); }

 private:
  Pipe signals_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::once_flag restored_;
};

}  // namespace

ShutdownCoordinator::ShutdownCoordinator(std::function<void()> shutdown)
    : shutdown_(std::move(shutdown)) {}

void ShutdownCoordinator::Request() {
  std::call_once(once_, [&] {
    started_.Fire();
    try {
      if (shutdown_) shutdown_();
    } catch (const std::exception& e) {
      Log().Error("shutdown failed", {{"error", e.what()}});
    } catch (...) {
      Log().Error("shutdown failed", {{"error", "unknown exception"}});
    }
    done_.Fire();
  });
  done_.Wait();
}

StopFunc ShutdownOnSignals(std::function<void()> request) {
  auto watch = std::make_shared<SignalWatch>();
  auto watcher = std::make_shared<Watcher>();
  if (!watcher->Open() || !watch->Install()) {
    Log().Error("watching for signals failed", {{"error", "cannot create a pipe"}});
    watch->Restore();
    watch->Close();
    return [] {};
  }
  bool running = watcher->Run([watch, stop_fd = watcher->stop_fd(), request = std::move(request)] {
    if (WaitReadable(watch->fd(), stop_fd) == watch->fd()) {
      watch->Restore();
      request();
    }
  });
  if (!running) {
    // The default handlers stay: a signal ends the process without the orderly shutdown.
    Log().Error("watching for signals failed", {{"error", "cannot start a thread"}});
    watch->Restore();
    watch->Close();
    return [] {};
  }
  return [watch, watcher] {
    watcher->Stop([&] { watch->Restore(); });
    watch->Close();
  };
}

StopFunc ShutdownOnStdinClose(int fd, std::function<void()> request) {
  auto watcher = std::make_shared<Watcher>();
  if (!watcher->Open()) {
    Log().Error("watching standard input failed", {{"error", "cannot create a pipe"}});
    return [] {};
  }
  bool running = watcher->Run([fd, stop_fd = watcher->stop_fd(), request = std::move(request)] {
    char buffer[4096];
    while (WaitReadable(fd, stop_fd) == fd) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) continue;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      request();  // the end of input, or a read failure
      return;
    }
  });
  if (!running) Log().Error("watching standard input failed", {{"error", "cannot start a thread"}});
  return [watcher] { watcher->Stop(); };
}

std::function<void()> NewHTTPServerShutdown(CancelFunc cancel_serve,
                                            std::shared_ptr<app::Application> application,
                                            httpserver::Server* server,
                                            std::chrono::milliseconds limit) {
  return [cancel_serve, application, server, limit] {
    auto [limit_ctx, release] = WithTimeout(Context::Background(), limit);
    Error closed;
    auto close = [&, ctx = limit_ctx] {
      cancel_serve();
      if (application) closed = application->Close(ctx);
    };
    // Requests see the stop before the application's parts begin to close under them, so
    // that work those parts cut short is answered as the stop it is.
    if (server != nullptr) server->BeginShutdown();
    Result<std::thread> closer = StartThread<std::thread>(close);
    // Past the limit the server cuts the connections still open.
    if (server != nullptr) server->Shutdown(limit_ctx).Ignore();
    if (closer.ok()) {
      closer->join();
    } else {
      // Without a thread beside the server's shutdown, the application closes after it.
      close();
    }
    if (closed) Log().Error("closing server application", {{"error", closed}});
    release();
  };
}

}  // namespace pluvo::cmd
