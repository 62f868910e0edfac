#include "packages/httpserver/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pluvo::httpserver::internal {
namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Outgoing bytes are sent once this much is queued, or when the writer flushes.
constexpr size_t kSendThreshold = 64 * 1024;

void AddressOf(const sockaddr_storage& addr, socklen_t len, std::string* ip, int* port) {
  char host[NI_MAXHOST] = {0};
  char serv[NI_MAXSERV] = {0};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                  sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    *ip = host;
    *port = std::atoi(serv);
  }
}

int PollMillis(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(timeout.count(), 1 << 30));
}

}  // namespace

Connection::Connection(int fd, ConnectionLimits limits) : fd_(fd), limits_(limits) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    AddressOf(addr, len, &remote_ip_, &remote_port_);
  }
  len = sizeof addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    AddressOf(addr, len, &local_ip_, &local_port_);
  }
  in_.reserve(kReadChunk);
}

Connection::~Connection() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

std::chrono::milliseconds Connection::ReadTimeout() const {
  if (!in_head_) return limits_.read_timeout;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      head_deadline_ - std::chrono::steady_clock::now());
  return std::min(left, limits_.read_timeout);
}

bool Connection::FillBuffer(std::chrono::milliseconds timeout) {
  if (in_pos_ >= in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
  // Waiting for the client: whatever is queued for it must leave first.
  if (!out_.empty() && !Flush()) return false;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, PollMillis(timeout));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
  }
}

bool Connection::WaitForRequest(std::chrono::milliseconds idle) {
  if (in_pos_ < in_.size()) return true;
  if (!out_.empty() && !Flush()) return false;
  if (idle != receive_timeout_) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(idle.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((idle.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    receive_timeout_ = idle;
  }
  {
    std::lock_guard lock(idle_mu_);
    if (stop_requested_) return false;
    idle_ = true;
  }
  // One blocking receive: the common case of a kept-alive client costs no extra call.
  char chunk[kReadChunk];
  ssize_t n;
  do {
    n = ::recv(fd_, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  {
    std::lock_guard lock(idle_mu_);
    idle_ = false;
    if (stop_requested_ && n <= 0) return false;
  }
  if (n <= 0) return false;  // closed, timed out or woken by a stopping server
  in_.assign(chunk, static_cast<size_t>(n));
  in_pos_ = 0;
  return true;
}

void Connection::WakeIfIdle() {
  std::lock_guard lock(idle_mu_);
  stop_requested_ = true;
  // Ends the blocked receive; a request already under way keeps its connection.
  if (idle_) ::shutdown(fd_, SHUT_RD);
}

void Connection::BeginRequest() {
  in_head_ = true;
  head_bytes_ = 0;
  head_deadline_ = std::chrono::steady_clock::now() + limits_.header_timeout;
  discard_library_output_ = false;
  dispatched_ = false;
}

ssize_t Connection::Read(char* ptr, size_t size) {
  if (size == 0) return 0;
  // The parser treats the end of input and a failure alike.
  if (in_pos_ >= in_.size() && !FillBuffer(ReadTimeout())) return -1;
  size_t n = std::min(size, in_.size() - in_pos_);
  if (in_head_) {
    if (head_bytes_ + n > limits_.max_header_bytes) return -1;
    head_bytes_ += n;
  }
  std::memcpy(ptr, in_.data() + in_pos_, n);
  in_pos_ += n;
  return static_cast<ssize_t>(n);
}

bool Connection::Readable() {
  if (in_pos_ < in_.size()) return true;
  return FillBuffer(ReadTimeout());
}

bool Connection::Writable() const {
  if (broken_.load() || peer_gone_.load()) return false;
  pollfd pfd{fd_, POLLOUT, 0};
  int ready = ::poll(&pfd, 1, PollMillis(limits_.write_timeout));
  return ready > 0 && (pfd.revents & (POLLERR | POLLHUP)) == 0;
}

ssize_t Connection::WriteFromLibrary(const char* ptr, size_t size) {
  if (discard_library_output_) return static_cast<ssize_t>(size);
  return Send(std::string_view(ptr, size)) ? static_cast<ssize_t>(size) : -1;
}

bool Connection::Send(std::string_view bytes) {
  if (broken_.load()) return false;
  out_.append(bytes);
  if (out_.size() >= kSendThreshold) return Flush();
  return true;
}

bool Connection::Flush() {
  if (broken_.load()) return false;
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + limits_.write_timeout;
  while (sent < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLOUT, 0};
      int ready = left.count() > 0 ? ::poll(&pfd, 1, PollMillis(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && (pfd.revents & POLLOUT) != 0) continue;
    }
    // A failed send or a client that stopped reading for the whole write timeout.
    out_.clear();
    Broken();
    return false;
  }
  out_.clear();
  return true;
}

void Connection::Broken() {
  broken_.store(true);
  CancelFunc cancel;
  {
    std::lock_guard lock(cancel_mu_);
    cancel = cancel_;
  }
  cancel();
}

void Connection::SetRequestCancel(CancelFunc cancel) {
  bool gone = false;
  {
    std::lock_guard lock(cancel_mu_);
    cancel_ = cancel;
    gone = peer_gone_.load() || broken_.load();
  }
  if (gone) cancel();
}

void Connection::ClearRequestCancel() {
  std::lock_guard lock(cancel_mu_);
  cancel_ = CancelFunc();
}

CancelFunc Connection::MarkPeerGone() {
  std::lock_guard lock(cancel_mu_);
  peer_gone_.store(true);
  return cancel_;
}

CancelFunc Connection::ForceClose() {
  std::lock_guard lock(cancel_mu_);
  broken_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
  return cancel_;
}

}  // namespace pluvo::httpserver::internal
