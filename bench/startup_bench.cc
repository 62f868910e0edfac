// Start-up of the real `serve` against nginx's, in one run: each measures the time from exec
// to the first answer of GET /api/v1/health over loopback (nginx answers it from a minimal
// configuration in a temporary directory). Every round starts, in an order that turns round
// by round, nginx, the server on a new workspace, on an existing empty one, on one holding
// projects the server created itself and on one holding as many project directories it
// found on disk and registered at an earlier start; medians and their ratios are printed
// with the targets. Last, the resident memory of the server on a new workspace once it has
// sat idle.
//
//   startup_bench [--rounds=15] [--projects=3000] [--server=PATH] [--nginx=PATH]
//                 (driven by bench/startup_bench.sh, which installs nginx when missing)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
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
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using pluvo::bench::Answered200;
using pluvo::bench::Exchange;
using pluvo::bench::FreePort;
using pluvo::bench::HealthAnswered;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Flag(int argc, char** argv, const char* name, std::string fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return fallback;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> args_text = args, env_text = env;
  std::vector<char*> argv, envp;
  for (std::string& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid, int signo) {
  kill(pid, signo);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Starts a process and polls its port until the health request is answered; the seconds
// from the fork to that answer. The process is left running for the caller.
double TimeToHealth(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    int port, pid_t* pid) {
  const auto began = Clock::now();
  *pid = Spawn(args, env);
  const auto deadline = began + std::chrono::seconds(30);
  while (!HealthAnswered(port)) {
    if (Clock::now() > deadline) Fail(args[0] + " did not answer within 30 s");
    int status = 0;
    if (waitpid(*pid, &status, WNOHANG) == *pid) Fail(args[0] + " ended before answering");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double>(Clock::now() - began).count();
}

class Nginx {
 public:
  Nginx(std::string binary, const std::string& dir) : binary_(std::move(binary)), dir_(dir) {
    std::filesystem::create_directories(dir_ + "/logs");
    std::filesystem::create_directories(dir_ + "/tmp");
  }

  double Start() {
    const int port = FreePort();
    std::ofstream(dir_ + "/nginx.conf")
        << "worker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
        << "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_ << "/tmp;\n  proxy_temp_path " << dir_
        << "/tmp;\n  fastcgi_temp_path " << dir_ << "/tmp;\n  uwsgi_temp_path " << dir_
        << "/tmp;\n  scgi_temp_path " << dir_ << "/tmp;\n  server {\n    listen 127.0.0.1:" << port
        << ";\n    location = /api/v1/health {\n      default_type application/json;\n"
        << "      return 200 '{\"code\":0,\"message\":\"ok\",\"data\":{\"status\":\"ok\"}}';\n"
        << "    }\n  }\n}\n";
    pid_t pid = -1;
    const double seconds = TimeToHealth({binary_, "-p", dir_, "-e", dir_ + "/logs/error.log", "-c",
                                         dir_ + "/nginx.conf", "-g", "daemon off;"},
                                        {}, port, &pid);
    Stop(pid, SIGQUIT);
    return seconds;
  }

 private:
  std::string binary_;
  std::string dir_;
};

// The server's environment: its own home and configuration directories below home.
std::vector<std::string> ServerEnv(const std::string& home, int port) {
  return {"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "NO_COLOR=1",
          "QUORVEL_SERVER_PORT=" + std::to_string(port)};
}

class Server {
 public:
  explicit Server(std::string binary) : binary_(std::move(binary)) {}

  // One start on the workspace with the home, stopped with SIGINT once it answered.
  double Start(const std::string& workspace, const std::string& home,
               const std::function<void(int port, pid_t pid)>& while_running = nullptr) {
    const int port = FreePort();
    pid_t pid = -1;
    const double seconds = TimeToHealth({binary_, "serve", "--workspace", workspace},
                                        ServerEnv(home, port), port, &pid);
    if (while_running) while_running(port, pid);
    Stop(pid, SIGINT);
    return seconds;
  }

 private:
  std::string binary_;
};

// count projects made through POST /api/v1/projects by 8 clients side by side.
void CreateProjects(int port, int count) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int n = next++; n < count && !failed; n = next++) {
        const std::string body =
            "{\"name\":\"第" + std::to_string(n) + "集 夜市\",\"description\":\"短剧\"}";
        const std::string request =
            "POST /api/v1/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!Answered200(Exchange(port, {request}))) failed = true;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  if (failed) Fail("creating projects failed");
}

// count project directories with their manifests, as another copy of the workspace or a
// user would leave them below the projects directory for the server to find.
void WriteProjectDirs(const std::string& projects_dir, int count) {
  for (int n = 0; n < count; ++n) {
    const std::string id = "found-" + std::to_string(n);
    std::filesystem::create_directories(projects_dir + "/" + id);
    std::ofstream(projects_dir + "/" + id + "/project.media.json")
        << "{\"schemaVersion\": 2, \"projectId\": \"" << id << "\", \"name\": \"第" << n
        << "集\", \"description\": \"短剧\", \"createdAt\": \"2024-03-01T08:00:00Z\"}";
  }
}

long RssKiB(pid_t pid) {
  return pluvo::bench::StatusField("/proc/" + std::to_string(pid) + "/status", "VmRSS:", -1);
}

struct Series {
  const char* name;
  std::function<double()> run;
  std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = Flag(argc, argv, "server", PLUVO_SERVER_BINARY);
  const std::string nginx_binary = Flag(argc, argv, "nginx", "/usr/sbin/nginx");
  const int rounds = std::max(1, std::atoi(Flag(argc, argv, "rounds", "15").c_str()));
  const int projects = std::max(1, std::atoi(Flag(argc, argv, "projects", "3000").c_str()));

  std::string dir = (std::filesystem::temp_directory_path() / "startup-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) Fail("mkdtemp failed");
  // nginx's workers drop to an unprivileged user, who must reach the prefix.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all |
                                        std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_exec);
  Server server(binary);
  Nginx nginx(nginx_binary, dir + "/nginx");

  std::fprintf(stderr, "preparing a workspace with %d projects...\n", projects);
  const std::string home = dir + "/home";
  const std::string empty = dir + "/empty";
  const std::string full = dir + "/full";
  const std::string found = dir + "/found";
  server.Start(empty, home);
  server.Start(full, home, [&](int port, pid_t) { CreateProjects(port, projects); });
  server.Start(found, home);
  WriteProjectDirs(found + "/projects", projects);
  server.Start(found, home);  // registers them

  int fresh = 0;
  Series series[] = {
      {"nginx", [&] { return nginx.Start(); }, {}},
      {"serve, new workspace",
       [&] {
         // A new home too: the first start also makes the user's key and configuration.
         const std::string at = dir + "/new-" + std::to_string(fresh++);
         const double seconds = server.Start(at + "/ws", at + "/home");
         std::filesystem::remove_all(at);
         return seconds;
       },
       {}},
      {"serve, empty workspace", [&] { return server.Start(empty, home); }, {}},
      {"serve, with projects", [&] { return server.Start(full, home); }, {}},
      {"serve, projects found", [&] { return server.Start(found, home); }, {}},
  };
  constexpr size_t kSeries = std::size(series);
  for (Series& s : series) s.run();  // warm-up, not counted
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < kSeries; ++i) {
      Series& s = series[(i + static_cast<size_t>(round)) % kSeries];
      s.seconds.push_back(s.run());
    }
  }

  long rss = -1;
  server.Start(dir + "/idle/ws", dir + "/idle/home", [&](int, pid_t pid) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rss = RssKiB(pid);
  });

  auto ms = [&](size_t i) { return Median(series[i].seconds) * 1000; };
  std::printf("start-up to the first health answer, median of %d alternated rounds:\n", rounds);
  for (size_t i = 0; i < kSeries; ++i) {
    std::printf("  %-24s %7.1f ms\n", series[i].name, ms(i));
  }
  std::printf("ratios:\n");
  std::printf("  %-40s %6.2fx (target 5x)\n", "new workspace / nginx", ms(1) / ms(0));
  std::printf("  %-40s %6.2fx (target 5x)\n", "empty workspace / nginx", ms(2) / ms(0));
  std::printf("  %-40s %6.2fx (target 1.2x)\n",
              (std::to_string(projects) + " projects / empty workspace").c_str(), ms(3) / ms(2));
  std::printf("  %-40s %6.2fx (target 1.2x)\n",
              (std::to_string(projects) + " found on disk / empty workspace").c_str(),
              ms(4) / ms(2));
  std::printf("resident memory when idle: %.1f MiB\n", rss / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
