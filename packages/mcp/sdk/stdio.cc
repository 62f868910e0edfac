#include "packages/mcp/sdk/stdio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"

namespace pluvo::mcp::sdk {
namespace {

const Error kErrEOF = Sentinel("EOF");

// Reads lines from a descriptor, giving up when the context ends.
class LineReader {
 public:
  LineReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  // The next line without its line feed; ErrEOF at the end of input.
  Result<std::string> Next(const Context& ctx) {
    while (true) {
      if (size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > kMaxStdioLine) return Error("stdio: message line too long");
      if (eof_) {
        if (buffer_.empty()) return kErrEOF;
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return line;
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
  int fd_;
  int wake_fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

const Error& ErrEOF() { return kErrEOF; }

Error ServeStdio(const Context& ctx, const std::shared_ptr<Server>& server, int in_fd, int out_fd) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return SysError("eventfd", "", errno);
  auto [serve_ctx, stop] = WithCancel(ctx);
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

  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Running> requests;
  LineReader reader(in_fd, wake.get());
  Error result;
  while (true) {
    Result<std::string> line = reader.Next(serve_ctx);
    if (!line.ok()) {
      result = line.error();
      break;
    }
    if (line->find_first_not_of(" \t") == std::string::npos) continue;
    if (!IsRequest(*line)) {
      if (std::optional<std::string> reply = connection->Handle(serve_ctx, *line)) {
        send(*reply).Ignore();
      }
      continue;
    }
    requests.remove_if([](const Running& r) { return r.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    requests.push_back(Running{
        done, std::jthread([&send, connection, done, ctx = serve_ctx, message = std::move(*line)] {
          if (std::optional<std::string> reply = connection->Handle(ctx, message)) {
            send(*reply).Ignore();
          }
          done->store(true);
        })});
  }
  {
    std::lock_guard lock(write_mu);
    if (write_failed) result = write_failed;
  }
  connection->CancelAll();
  stop();
  requests.clear();  // joins
  wake_on_end.Stop();
  return result;
}

}  // namespace pluvo::mcp::sdk
