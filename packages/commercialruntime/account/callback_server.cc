#include "packages/commercialruntime/account/callback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"

namespace pluvo::commercialruntime::account::internal {
namespace {

constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);
constexpr size_t kMaxHead = 16 * 1024;

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// The request line's method and target, once the whole head is in; empty on a bad head.
std::pair<std::string, std::string> ReadRequestLine(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kReadHeaderTimeout;
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || head.size() > kMaxHead) return {};
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    head.append(buffer, static_cast<size_t>(n));
  }
  std::string_view line(head.data(), head.find("\r\n"));
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return {std::string(line.substr(0, first)),
          std::string(line.substr(first + 1, second - first - 1))};
}

}  // namespace

Result<std::shared_ptr<CallbackServer>> CallbackServer::Listen() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return SysError("socket", "127.0.0.1:0", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return SysError("bind", "127.0.0.1:0", errno);
  }
  if (::listen(listener.get(), 16) != 0) return SysError("listen", "127.0.0.1:0", errno);
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return SysError("getsockname", "127.0.0.1:0", errno);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return SysError("eventfd", "callback", errno);
  return std::shared_ptr<CallbackServer>(
      new CallbackServer(std::move(listener), std::move(wake), ntohs(addr.sin_port)));
}

CallbackServer::CallbackServer(UniqueFd listener, UniqueFd wake, int port)
    : listener_(std::move(listener)), wake_(std::move(wake)), port_(port) {}

CallbackServer::~CallbackServer() { Close(); }

void CallbackServer::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

Error CallbackServer::Serve(const Handler& handler) {
  while (!closed_.load()) {
    pollfd fds[2] = {{.fd = listener_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", "callback", errno);
    }
    if (closed_.load() || (fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents != 0) return Error("callback listener failed");
      continue;
    }
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return SysError("accept", "callback", errno);
    }
    Answer(conn.get(), handler);
  }
  // No request is taken once closed.
  listener_.reset();
  return Error();
}

void CallbackServer::Answer(int fd, const Handler& handler) {
  auto [method, target] = ReadRequestLine(fd);
  Reply reply;
  if (method.empty()) {
    reply = {.status = 400, .headers = {}, .body = "400 Bad Request"};
  } else {
    reply = handler(method, target);
  }
  std::string out = Sprintf("HTTP/1.1 %d %s\r\n", reply.status, std::string(Reason(reply.status)));
  bool typed = false;
  for (const auto& [name, value] : reply.headers) {
    if (name == "Content-Type") typed = true;
    out += name + ": " + value + "\r\n";
  }
  if (!typed) out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += Sprintf("Content-Length: %d\r\nConnection: close\r\n\r\n", reply.body.size());
  out += reply.body;
  (void)WriteAll(fd, out);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace pluvo::commercialruntime::account::internal
