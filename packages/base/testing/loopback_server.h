// LoopbackServer: a TCP server on 127.0.0.1 at a port the system picks, standing in for a
// remote peer whose every byte a test chooses. Each connection carries one request (its head
// and a Content-Length body); the handler answers it with raw bytes (a stream, a broken
// frame, nothing at all) and may wait until the client goes away. The connection closes when
// the handler returns. A peer that answers well-formed HTTP is better served by
// httpserver::testing::TestServer where the test's floor may use it.
//
//   testsupport::LoopbackServer peer([](testsupport::LoopbackServer::Exchange& x) {
//     x.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
//   });
//   client.Get(peer.URL("/v1/models"));
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/strings.h"

namespace pluvo::testsupport {

class LoopbackServer {
 public:
  struct Request {
    std::string request_line;
    std::string head;  // the header lines after the request line, as sent
    std::string body;

    // The first value of a header, by case-insensitive name; none when it was not sent.
    std::optional<std::string> FindHeader(std::string_view name) const {
      return FindHeaderIn(head, name);
    }
    // The same, "" without one.
    std::string Header(std::string_view name) const { return FindHeader(name).value_or(""); }
  };

  // The first value of a header among header lines as sent, by case-insensitive name.
  static std::optional<std::string> FindHeaderIn(std::string_view head, std::string_view name) {
    for (const std::string& line : strings::Split(head, "\r\n")) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos && strings::EqualFoldASCII(line.substr(0, colon), name)) {
        return std::string(strings::TrimSpace(std::string_view(line).substr(colon + 1)));
      }
    }
    return std::nullopt;
  }

  // One connection with its request, handed to the handler.
  class Exchange {
   public:
    const Request& request() const { return request_; }

    // False once the client has gone.
    bool Send(std::string_view bytes) {
      for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
      }
      return true;
    }

    // Returns once the client has closed its side or the server stops; what the client
    // sends meanwhile is read and dropped.
    void AwaitHangUp() {
      char buffer[4096];
      while (::recv(fd_, buffer, sizeof buffer, 0) > 0) {
      }
    }

   private:
    friend class LoopbackServer;
    Exchange(int fd, Request request) : fd_(fd), request_(std::move(request)) {}
    int fd_;
    Request request_;
  };

  using Handler = std::function<void(Exchange&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("loopback server");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  // Ends every connection still open, so that a handler waiting for a hang-up returns.
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : connections_) t.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL(std::string_view path) const { return Origin() + std::string(path); }

 private:
  void Accept() {
    while (!stopping_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      {
        std::lock_guard lock(mu_);
        open_.insert(client);
      }
      // Only this thread adds connections; the destructor joins them after joining it.
      connections_.emplace_back([this, client] { Serve(client); });
    }
  }

  void Serve(int client) {
    Request request;
    if (ReadRequest(client, &request)) {
      Exchange exchange(client, std::move(request));
      handler_(exchange);
    }
    {
      std::lock_guard lock(mu_);
      open_.erase(client);
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
  }

  // False when the client went away before its request was whole.
  static bool ReadRequest(int client, Request* request) {
    std::string data;
    char buffer[65536];
    auto more = [&] {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
      return true;
    };
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return false;
    }
    const size_t line_end = data.find("\r\n");
    request->request_line = data.substr(0, line_end);
    request->head =
        line_end < head_end ? data.substr(line_end + 2, head_end - line_end - 2) : std::string();
    const size_t length = std::strtoul(request->Header("Content-Length").c_str(), nullptr, 10);
    while (data.size() - head_end - 4 < length) {
      if (!more()) return false;
    }
    request->body = data.substr(head_end + 4, length);
    return true;
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex mu_;
  std::set<int> open_;  // connections whose descriptors are still open
};

}  // namespace pluvo::testsupport
