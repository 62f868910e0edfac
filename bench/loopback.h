// The loopback sockets and the server child the benchmarks share: a connection to a loopback
// port, whole sends, one HTTP exchange read until the server closes, a listener that hands
// each connection to a handler on its own thread, and `serve` on a new workspace as a child
// process that is stopped with SIGINT. A set-up failure ends the bench, since a bench with
// less than it asked for measures something else.
//
//   pluvo::bench::LoopbackListener gateway([](int fd) { pluvo::bench::SendAll(fd, reply); });
//   pluvo::bench::ServerChild server(binary, dir);
//   bool up = pluvo::bench::Answered200(pluvo::bench::Exchange(server.port(), {request}));
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace pluvo::bench {

[[noreturn]] inline void LoopbackFail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// A connected socket to the loopback port; -1 when nobody listens.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends every byte, never raising SIGPIPE; false once the peer takes no more (or, with
// MSG_DONTWAIT in flags, once the socket's buffer is full).
inline bool SendAll(int fd, std::string_view bytes, int flags = 0) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A loopback port that was free a moment ago.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    LoopbackFail("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One HTTP/1.1 exchange on a new loopback connection: the parts sent as they are, the whole
// answer read until the server closes; empty when nobody listens.
inline std::string Exchange(int port, const std::vector<std::string_view>& parts) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  bool sent = true;
  for (std::string_view part : parts) sent = sent && SendAll(fd, part);
  std::string answer;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

inline bool Answered200(const std::string& answer) { return answer.rfind("HTTP/1.1 200", 0) == 0; }

inline constexpr std::string_view kHealthRequest =
    "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

inline bool HealthAnswered(int port) { return Answered200(Exchange(port, {kHealthRequest})); }

// A listener on a loopback port the system chose. Its thread accepts connections one after
// another and hands each to the handler, which owns the socket until it returns; the
// listener closes it then.
class LoopbackListener {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LoopbackListener(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      LoopbackFail("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    try {
      thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error& e) {
      LoopbackFail(std::string("cannot start the loopback listener: ") + e.what());
    }
  }
  ~LoopbackListener() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      handler_(fd);
      ::close(fd);
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// `serve` of the binary on a new workspace below dir, its console in dir/console.log, once
// it answers the health request; stopped with SIGINT and waited for at the end.
class ServerChild {
 public:
  ServerChild(const std::string& binary, const std::string& dir) : port_(FreePort()) {
    std::vector<std::string> env_text = {"PATH=/usr/bin:/bin",
                                         "HOME=" + dir,
                                         "TMPDIR=" + dir + "/tmp",
                                         "XDG_CONFIG_HOME=" + dir + "/config",
                                         "NO_COLOR=1",
                                         "QUORVEL_SERVER_PORT=" + std::to_string(port_)};
    std::filesystem::create_directories(dir + "/tmp");
    std::vector<std::string> argv_text = {binary, "serve", "--workspace", dir + "/ws"};
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) LoopbackFail("cannot fork the server");
    if (pid_ == 0) {
      const int log = ::open((dir + "/console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!HealthAnswered(port_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        LoopbackFail("the server did not answer within 20 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ServerChild() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace pluvo::bench
