// What the command-line benches share, in one header: the flags and failures of bench_args.h,
// the loopback sockets, listener and server child of loopback.h, and the read loops a bench
// would otherwise write for itself: a request read on a listener's connection, a read to the
// end of a connection or pipe, and a field of a process's status file.
//
//   pluvo::bench::LoopbackListener gateway([](int fd) {
//     pluvo::bench::ReadRequest(fd);  // the head and the body it announces
//     pluvo::bench::SendAll(fd, reply);
//   });
//   const size_t bytes = pluvo::bench::CountToEnd(fd, 1 << 16);
//   const long peak_kib = pluvo::bench::SelfStatus("VmHWM:", -1);
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_args.h"
#include "bench/loopback.h"

namespace pluvo::bench {

// A request's head read from a connection: what arrived up to the blank line that ends it,
// with whatever came in the same reads; all there was when the peer stopped first.
inline std::string ReadRequestHead(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  return request;
}

// The head and the body its Content-Length (of any case) announces; what arrived when the
// peer stopped first.
inline std::string ReadRequest(int fd) {
  std::string request = ReadRequestHead(fd);
  const size_t end = request.find("\r\n\r\n");
  if (end == std::string::npos) return request;
  const size_t body_at = end + 4;
  std::string head = request.substr(0, body_at);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = head.find("content-length:");
  const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
  char buffer[4096];
  while (request.size() < body_at + length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  return request;
}

// Reads a connection until the peer closes it, keeping nothing: a close with bytes left
// unread would reset the connection, and the peer could lose what was sent last.
inline void DrainToEnd(int fd) {
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// The bytes of a connection or pipe read to its end (or a failure), buffer_bytes at a time.
inline size_t CountToEnd(int fd, size_t buffer_bytes) {
  std::vector<char> buffer(buffer_bytes);
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

// The number after key ("VmHWM:", "Threads:") on its line of a status file below /proc;
// fallback when the file has no such line.
inline long StatusField(const std::string& path, std::string_view key, long fallback) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
  }
  return fallback;
}

// StatusField of this process.
inline long SelfStatus(std::string_view key, long fallback) {
  return StatusField("/proc/self/status", key, fallback);
}

}  // namespace pluvo::bench
