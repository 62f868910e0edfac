// HeldPort: a loopback socket that listens for the holder's lifetime and never answers. The
// port stays taken, so a second bind fails with "address in use", and a client's connection is
// completed by the kernel and then left without a word, as a peer that falls silent leaves it.
//
//   testsupport::HeldPort taken;
//   auto listened = ListenForServer(server, "127.0.0.1", taken.port(), false);  // in use
//   ASSERT_TRUE(taken.AwaitConnection(std::chrono::seconds(10)));              // held open
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/unique_fd.h"

namespace pluvo::testsupport {

class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 tells a failed set-up from a held port.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::listen(fd_.get(), 16) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL(std::string_view path) const { return Origin() + std::string(path); }

  // Takes the next connection off the queue and holds it open until the port is released;
  // false when none came within timeout.
  bool AwaitConnection(std::chrono::milliseconds timeout) {
    pollfd ready{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
    accepted_.emplace_back(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(accepted_.back());
  }

 private:
  UniqueFd fd_;
  std::vector<UniqueFd> accepted_;
  int port_ = 0;
};

namespace internal {

// The lowest port the kernel hands out for a bind to port 0 or an outgoing connection.
inline int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 32768;
}

inline bool Binds(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace internal

// A loopback port that was free a moment ago, for a server the test starts later. It lies
// below the ephemeral range, so the many connections of tests running beside it cannot take
// it in the meantime; only another test's pick of the same port, among thousands, could.
inline int FreePort() {
  constexpr int kLowest = 10000;
  const int high = internal::EphemeralLow();
  if (high - kLowest >= 1000) {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> ports(kLowest, high - 1);
    for (int tries = 0; tries < 200; ++tries) {
      const int port = ports(pick);
      if (internal::Binds(port)) return port;
    }
  }
  return HeldPort().port();
}

}  // namespace pluvo::testsupport
