// Health through the real `serve` under hostile load, against health with no load, in one
// run: the server starts once on a new workspace; health is probed on a new connection
// every few milliseconds, first alone, then while slow-body attackers run (each announces
// a JSON body of 1 MiB to a route that reads it and sends one byte every 5 s), then while
// slow-head attackers run (each sends one header field every 1 to 3 s). An attacker the
// server closes opens again at once. Each phase prints health p50, p99 and worst, the
// probes that failed (counted as the 5 s probe limit) or took a second or more, the most
// threads the server had, and how often the server closed an attacker.
//
//   hostile_load_bench [--seconds=40] [--bodies=300] [--heads=1100] [--server=pluvo-server]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using pluvo::bench::ConnectLoopback;
using pluvo::bench::SendAll;
using pluvo::bench::ServerChild;
using std::chrono::milliseconds;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "hostile_load_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Flag(int argc, char** argv, const char* name, std::string fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return fallback;
}

// One health probe on a new connection: the seconds to the whole answer, or a negative
// value when it failed or took longer than the limit.
double Probe(int port, milliseconds limit) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  std::string answer;
  bool ok = SendAll(fd, pluvo::bench::kHealthRequest, MSG_DONTWAIT);
  while (ok) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      ok = false;
      break;
    }
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok || answer.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t Threads(pid_t pid) {
  return static_cast<size_t>(
      pluvo::bench::StatusField("/proc/" + std::to_string(pid) + "/status", "Threads:", 0));
}

// Attackers on one thread: each opens a connection, sends its opening, then one more
// piece whenever its time comes; when the server closes it, it opens again.
class Attackers {
 public:
  struct Kind {
    std::string opening;
    std::string Piece(size_t n) const {
      return head ? "X-Trickle-" + std::to_string(n) + ": v\r\n" : std::string("a");
    }
    bool head;
    milliseconds min_gap;
    milliseconds max_gap;
  };

  Attackers(int port, size_t count, Kind kind) : port_(port), kind_(std::move(kind)) {
    conns_.resize(count);
    thread_ = std::thread([this] { Run(); });
  }
  ~Attackers() {
    stop_.store(true);
    thread_.join();
    for (Conn& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
  }
  // Connections the server closed, or that could not be opened.
  size_t closed() const { return closed_.load(); }
  size_t open() const { return open_.load(); }

 private:
  struct Conn {
    int fd = -1;
    size_t pieces = 0;
    Clock::time_point next;
  };

  milliseconds Gap() {
    std::uniform_int_distribution<int64_t> gap(kind_.min_gap.count(), kind_.max_gap.count());
    return milliseconds(gap(random_));
  }

  void Open(Conn& c) {
    c.fd = ConnectLoopback(port_);
    c.pieces = 0;
    c.next = Clock::now() + Gap();
    if (c.fd < 0 || !SendAll(c.fd, kind_.opening, MSG_DONTWAIT)) Drop(c);
  }

  void Drop(Conn& c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    closed_.fetch_add(1);
  }

  void Run() {
    std::vector<pollfd> fds(conns_.size());
    while (!stop_.load()) {
      size_t open = 0;
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0) Open(c);
        fds[i] = {c.fd, POLLIN, 0};
      }
      poll(fds.data(), fds.size(), 50);
      const auto now = Clock::now();
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0) continue;
        if (fds[i].revents != 0) {
          // An answer or a close: either way this attacker starts over.
          Drop(c);
          continue;
        }
        if (now >= c.next) {
          if (!SendAll(c.fd, kind_.Piece(++c.pieces), MSG_DONTWAIT)) {
            Drop(c);
            continue;
          }
          c.next = now + Gap();
        }
        ++open;
      }
      open_.store(open);
    }
  }

  const int port_;
  const Kind kind_;
  std::vector<Conn> conns_;
  std::mt19937_64 random_{42};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> closed_{0};
  std::atomic<size_t> open_{0};
  std::thread thread_;
};

constexpr milliseconds kProbeLimit(5000);

struct Phase {
  std::vector<double> seconds;  // a failed probe counts as the probe limit
  size_t failed = 0;
  size_t slow = 0;  // a second or more, failures included
  size_t max_threads = 0;
};

// Probes health one after another for the duration, sampling the server's threads.
Phase ProbeFor(const ServerChild& server, std::chrono::seconds duration) {
  Phase phase;
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    double s = Probe(server.port(), kProbeLimit);
    phase.max_threads = std::max(phase.max_threads, Threads(server.pid()));
    if (s < 0) {
      ++phase.failed;
      s = std::chrono::duration<double>(kProbeLimit).count();
    }
    phase.seconds.push_back(s);
    if (s >= 1.0) ++phase.slow;
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::sort(phase.seconds.begin(), phase.seconds.end());
  return phase;
}

double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return -1;
  size_t at = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void Print(const char* name, const Phase& phase, double p99_alone, size_t attackers_open,
           size_t attackers_closed) {
  const double p99 = Quantile(phase.seconds, 0.99);
  std::printf(
      "%-22s probes %5zu  p50 %7.2f ms  p99 %7.2f ms  worst %7.2f ms  failed %zu  >=1s %zu  "
      "threads max %zu",
      name, phase.seconds.size(), Quantile(phase.seconds, 0.5) * 1e3, p99 * 1e3,
      (phase.seconds.empty() ? -1 : phase.seconds.back()) * 1e3, phase.failed, phase.slow,
      phase.max_threads);
  if (p99_alone > 0) {
    std::printf("  p99 ratio %.2f  attackers open %zu closed by the server %zu", p99 / p99_alone,
                attackers_open, attackers_closed);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(std::stoi(Flag(argc, argv, "seconds", "40")));
  const size_t bodies = std::stoul(Flag(argc, argv, "bodies", "300"));
  const size_t heads = std::stoul(Flag(argc, argv, "heads", "1100"));
  const std::string binary = Flag(argc, argv, "server", PLUVO_SERVER_BINARY);
  signal(SIGPIPE, SIG_IGN);
  // Attackers and the server (which inherits the limit) both hold a descriptor each.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  char pattern[] = "/tmp/hostile-load-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("cannot make a scratch directory");
  const std::string dir = pattern;
  {
    ServerChild server(binary, dir);
    std::printf("serve pid %d, idle threads %zu, %lld s a phase\n", server.pid(),
                Threads(server.pid()), static_cast<long long>(duration.count()));

    Phase alone = ProbeFor(server, duration);
    const double p99_alone = Quantile(alone.seconds, 0.99);
    Print("no attackers", alone, 0, 0, 0);

    {
      Attackers slow_bodies(
          server.port(), bodies,
          {"POST /api/v1/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
           "\r\nContent-Length: 1048576\r\n\r\n{",
           false, milliseconds(5000), milliseconds(5000)});
      Phase phase = ProbeFor(server, duration);
      Print(("slow bodies x" + std::to_string(bodies)).c_str(), phase, p99_alone,
            slow_bodies.open(), slow_bodies.closed());
    }
    {
      Attackers slow_heads(server.port(), heads,
                           {"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", true,
                            milliseconds(1000), milliseconds(3000)});
      Phase phase = ProbeFor(server, duration);
      Print(("slow heads x" + std::to_string(heads)).c_str(), phase, p99_alone, slow_heads.open(),
            slow_heads.closed());
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
