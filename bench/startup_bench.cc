// Start-up time and idle memory of the server on an empty workspace: from exec to the
// first answered health request, then the resident set size once it has sat idle.
//
//   startup_bench [runs]     (default 20; driven by bench/startup_bench.sh)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One health request; true for a 200 answer.
bool HealthAnswered(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      ssize_t n = recv(fd, head, sizeof head - 1, MSG_WAITALL);
      ok = n >= 12 && std::string(head, 12) == "HTTP/1.1 200";
    }
  }
  close(fd);
  return ok;
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Run {
  double startup_ms = -1;
  long idle_rss_kib = -1;
};

Run RunOnce(const std::string& binary, bool measure_memory) {
  std::string dir = (std::filesystem::temp_directory_path() / "startup-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return {};
  const int port = FreePort();
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "HOME=" + dir,
                                       "XDG_CONFIG_HOME=" + dir + "/config", "NO_COLOR=1",
                                       "QUORVEL_SERVER_PORT=" + std::to_string(port)};
  std::vector<std::string> argv_text = {binary, "serve", "--workspace", dir + "/ws"};
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Run run;
  auto began = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  auto deadline = began + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (HealthAnswered(port)) {
      run.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (measure_memory && run.startup_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run.idle_rss_kib = RssKiB(pid);
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  std::vector<double> startups;
  long rss = -1;
  for (int i = 0; i < runs; ++i) {
    Run run = RunOnce(PLUVO_SERVER_BINARY, i == 0);
    if (run.startup_ms < 0) {
      std::fprintf(stderr, "run %d: the server did not answer within 10 s\n", i);
      return 1;
    }
    if (i == 0) rss = run.idle_rss_kib;
    startups.push_back(run.startup_ms);
  }
  std::sort(startups.begin(), startups.end());
  std::printf(
      "start-up to first health answer over %d runs: min %.1f ms, median %.1f ms, "
      "max %.1f ms (target < 100 ms)\n",
      runs, startups.front(), startups[startups.size() / 2], startups.back());
  std::printf("resident memory when idle: %.1f MiB (target < 30 MiB)\n", rss / 1024.0);
  return 0;
}
