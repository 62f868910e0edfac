#include "packages/mcp/sdk/stdio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "packages/base/sys_error.h"
#include "packages/base/thread_start.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"

namespace pluvo::mcp::sdk {
namespace {

const Error kErrEOF = Sentinel("EOF");

// Reads lines from a descriptor, giving up when the context ends. A line longer than the
// limit is dropped as it arrives (so memory stays bounded) and reported as nullopt once
// its end is read.
class LineReader {
 public:
  LineReader(int fd, int wake_fd, size_t max_line)
      : fd_(fd), wake_fd_(wake_fd), max_line_(max_line) {}

  // The next line without its line feed, nullopt for a line over the limit; ErrEOF at the
  // end of input.
  Result<std::optional<std::string>> Next(const Context& ctx) {
    while (true) {
      if (size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        const bool too_long = skipping_ || nl > max_line_;
        std::string line = too_long ? std::string() : buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        skipping_ = false;
        if (too_long) return std::optional<std::string>();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      if (buffer_.size() > max_line_) {
        skipping_ = true;
        buffer_.clear();
      }
      scanned_ = buffer_.size();
      if (eof_) {
        if (skipping_) {
          skipping_ = false;
          return std::optional<std::string>();
        }
        if (buffer_.empty()) return kErrEOF;
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return SysError("poll", "stdin", errno);
      }
      if (ctx.Done()) return ctx.Err();
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[64 * 1024];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return SysError("read", "stdin", errno);
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  const int fd_;
  const int wake_fd_;
  const size_t max_line_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool skipping_ = false;  // inside a line over the limit
  bool eof_ = false;
};

// A fixed number of worker threads, started as work arrives, and a bounded queue in front
// of them. Only the serve loop submits and withdraws; closing runs what is queued, then joins.
class WorkerPool {
 public:
  WorkerPool(size_t workers, size_t queue)
      : max_workers_(workers == 0 ? 1 : workers), max_queue_(queue) {}
  ~WorkerPool() { Close(); }

  // Whether Submit takes one more task now: those running and those waiting stay within
  // the workers and the queue.
  bool HasRoom() {
    std::lock_guard lock(mu_);
    return busy_ + tasks_.size() < max_workers_ + max_queue_;
  }

  // Queues the task under key (empty: never withdrawn).
  void Submit(std::string key, std::function<void()> task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(Task{std::move(key), std::move(task)});
    if (tasks_.size() > idle_ && threads_.size() < max_workers_) {
      try {
        threads_.emplace_back([this] { Work(); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had: the workers already there take the task; without any, it runs
        // here rather than wait for nobody.
        if (threads_.empty()) {
          Task alone = std::move(tasks_.back());
          tasks_.pop_back();
          lock.unlock();
          alone.run();
          return;
        }
      }
    }
    wake_.notify_one();
  }

  // Takes back the task queued under key before a worker starts it; none once one has.
  std::optional<std::function<void()>> Withdraw(const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->key.empty() || it->key != key) continue;
      std::function<void()> run = std::move(it->run);
      tasks_.erase(it);
      return run;
    }
    return std::nullopt;
  }

  void Close() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      threads = std::move(threads_);
      threads_.clear();
    }
    wake_.notify_all();
    threads.clear();  // joins
  }

 private:
  struct Task {
    std::string key;
    std::function<void()> run;
  };

  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      wake_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // closed and drained
      std::function<void()> task = std::move(tasks_.front().run);
      tasks_.pop_front();
      ++busy_;
      lock.unlock();
      task();
      lock.lock();
      --busy_;
    }
  }

  const size_t max_workers_;
  const size_t max_queue_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;             // guarded by mu_
  std::vector<std::jthread> threads_;  // guarded by mu_
  size_t idle_ = 0;                    // guarded by mu_; workers waiting for a task
  size_t busy_ = 0;                    // guarded by mu_; tasks running
  bool closed_ = false;                // guarded by mu_
};

}  // namespace

const Error& ErrEOF() { return kErrEOF; }

Error ServeStdio(const Context& ctx, const std::shared_ptr<Server>& server, int in_fd, int out_fd,
                 StdioOptions options) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return SysError("eventfd", "", errno);
  Context serve_ctx;
  CancelFunc stop;
  std::tie(serve_ctx, stop) = WithCancel(ctx);
  CancelRegistration wake_on_end = serve_ctx.AfterCancel([fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  std::mutex write_mu;
  Error write_failed;
  auto send = [&](std::string_view message) -> Error {
    std::lock_guard lock(write_mu);
    if (write_failed) return write_failed;
    std::string line(message);
    line.push_back('\n');
    if (int code = WriteAll(out_fd, line); code != 0) {
      write_failed = SysError("write", "stdout", code);
      stop();
    }
    return write_failed;
  };
  std::shared_ptr<Connection> connection = server->Connect(send);
  auto answer = [&](std::optional<std::string> reply) {
    if (reply) send(*reply).Ignore();
  };

  WorkerPool pool(options.workers, options.queue);
  LineReader reader(in_fd, wake.get(), options.max_line);
  Error result;
  while (true) {
    Result<std::optional<std::string>> line = reader.Next(serve_ctx);
    if (!line.ok()) {
      result = line.error();
      break;
    }
    if (!line->has_value()) {
      answer(ErrorResponse(
          "", kInvalidRequest,
          "Invalid Request: message line exceeds " + std::to_string(options.max_line) + " bytes"));
      continue;
    }
    const std::string& text = **line;
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    Incoming incoming = DecodeIncoming(text, options.max_line);
    if (!incoming.HasToolCall() || (incoming.batch && !connection->AcceptsBatches())) {
      answer(connection->Handle(serve_ctx, incoming));
      // A call the peer cancelled while it waited gives its place back now: run here, it
      // only sees that it was cancelled and answers nothing.
      for (const Message& m : incoming.messages) {
        if (std::optional<std::string> id = CancelledRequestID(m)) {
          if (std::optional<std::function<void()>> withdrawn = pool.Withdraw(*id)) (*withdrawn)();
        }
      }
      continue;
    }
    if (!pool.HasRoom()) {
      const std::string refusal =
          "server busy: " + std::to_string(options.workers + options.queue) +
          " tool calls are already running or waiting";
      if (incoming.batch) {
        answer(ErrorResponse("", kServerBusy, refusal));
      } else {
        answer(ErrorResponse(incoming.messages.front().id, kServerBusy, refusal));
      }
      continue;
    }
    if (incoming.batch) {
      pool.Submit("", [&answer, connection, ctx = serve_ctx, incoming = std::move(incoming)] {
        answer(connection->Handle(ctx, incoming));
      });
    } else {
      std::string id = incoming.messages.front().id;
      pool.Submit(std::move(id), [&answer, call = connection->Admit(
                                               serve_ctx, std::move(incoming.messages.front()))] {
        answer(call());
      });
    }
  }
  {
    std::lock_guard lock(write_mu);
    if (write_failed) result = write_failed;
  }
  connection->CancelAll();
  stop();
  pool.Close();  // runs what waits (cancelled, so at once) and joins
  wake_on_end.Stop();
  return result;
}

}  // namespace pluvo::mcp::sdk
