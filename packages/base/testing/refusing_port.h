// A loopback port for tests of failed connections: the socket is bound but never listens,
// so connections are refused, and nobody else can take the port while the test holds it.
//
//   testsupport::RefusingPort port;
//   auto resp = client.Do(ctx, {.url = port.URL("/x")});   // fails: connection refused
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace pluvo::testsupport {

class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL(std::string_view path) const { return Origin() + std::string(path); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace pluvo::testsupport
