// A loopback TCP relay in front of another server, for journeys that take that server away
// and give it back without stopping it for the other tests that share it. While closed it
// still holds its port and accepts, but ends every connection at once (as a server going
// down does), and Close cuts the connections it carried; opened, it relays new ones. Refuse
// ends new connections and keeps the carried ones.
//
//   TcpRelay relay(postgres_port, /*open=*/false);   // refuses until opened
//   Child serve(..., {"QUORVEL_POSTGRES_DSN=...:" + std::to_string(relay.port()) + "/db"});
//   relay.Open();  ...  relay.Close();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "packages/base/url.h"

namespace pluvo::cmd::testing {

class TcpRelay {
 public:
  TcpRelay(int target_port, bool open) : target_port_(target_port), open_(open) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 64);
    try {
      acceptor_ = std::thread([this] { Accept(); });
    } catch (const std::system_error&) {
      // No acceptor: connections wait in the backlog and the test sees the server missing.
    }
  }
  ~TcpRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    Close();
    ::close(listener_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }

  void Open() { open_ = true; }
  // Ends new connections at once and keeps carrying the ones it has, as a server whose
  // connection slots are all taken.
  void Refuse() { open_ = false; }
  // Ends new connections at once and cuts the ones carried so far.
  void Close() {
    open_ = false;
    std::vector<std::unique_ptr<Link>> links;
    {
      std::lock_guard lock(mu_);
      links.swap(links_);
    }
    for (auto& link : links) {
      ::shutdown(link->client, SHUT_RDWR);
      ::shutdown(link->server, SHUT_RDWR);
      if (link->pump.joinable()) link->pump.join();
      ::close(link->client);
      ::close(link->server);
    }
  }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::thread pump;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void Accept() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      if (!open_) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target = Loopback(target_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = server;
      try {
        link->pump = std::thread([client, server] { Pump(client, server); });
      } catch (const std::system_error&) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      links_.push_back(std::move(link));
    }
  }

  // Copies both ways until either side ends or the link is cut.
  static void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
        const int to = i == 0 ? b : a;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }

  const int target_port_;
  std::atomic<bool> open_;
  std::atomic<bool> stopping_{false};
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> links_;
};

// The port of a server URL's host ("host:port").
inline int ServerPort(const URL& url) {
  return std::stoi(url.host.substr(url.host.rfind(':') + 1));
}

// The URL with its server reached through relay instead.
inline std::string Through(URL url, const TcpRelay& relay) {
  url.host = "127.0.0.1:" + std::to_string(relay.port());
  return url.String();
}

}  // namespace pluvo::cmd::testing
