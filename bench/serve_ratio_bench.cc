// The real `serve` against the bare tool doing the same work, in one run: one section per
// target, each alternating rounds of the server and of its baseline and printing both
// medians and their ratio. The server is started once on a new workspace and serves every
// section over loopback.
//
//   serve_ratio_bench [--rounds=7] [--only=upload] [--server=build/bin/pluvo-server]
//
// A new section is a function that gets the running server and answers the two series of
// seconds; add it to kSections with its target ratio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "serve_ratio_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Flag(int argc, char** argv, const char* name, std::string fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return argv[i] + prefix.size();
    }
  }
  return fallback;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Timed(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return Seconds(Clock::now() - start).count();
}

// Runs a command to its end with its output discarded; any failure ends the bench.
void Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(args[0] + " failed");
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One HTTP/1.1 exchange on a new loopback connection: head and body parts sent as they
// are, the whole answer read until the server closes.
std::string Exchange(int port, const std::vector<std::string_view>& parts) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    bool sent = true;
    for (std::string_view part : parts) {
      while (sent && !part.empty()) {
        const ssize_t n = send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          sent = false;
          break;
        }
        part.remove_prefix(static_cast<size_t>(n));
      }
    }
    char buffer[1 << 16];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

bool Answered200(const std::string& answer) { return answer.rfind("HTTP/1.1 200", 0) == 0; }

// The server on a new workspace, stopped with SIGINT when the bench ends.
class Server {
 public:
  Server(const std::string& binary, const std::string& dir) : port_(FreePort()) {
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
    pid_ = fork();
    if (pid_ == 0) {
      const int log = open((dir + "/console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    const std::string health =
        "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!Answered200(Exchange(port_, {health}))) {
      if (Clock::now() > deadline) Fail("the server did not answer within 20 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Server() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

struct Bench {
  const Server& server;
  std::string dir;  // scratch space on the workspace's file system
  int rounds = 7;
};

struct Series {
  std::string ours;
  std::string bare;
  std::vector<double> ours_seconds;
  std::vector<double> bare_seconds;
};

// A file of size bytes that no compression or deduplication shortens.
void WriteSource(const std::string& path, size_t size) {
  std::vector<char> block(1 << 20);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  std::ofstream out(path, std::ios::binary);
  for (size_t written = 0; written < size; written += block.size()) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

std::string HexSHA256(std::string_view bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A 50 MiB multipart upload into the library through POST /api/v1/asset-catalog/imports,
// against dd copying the same bytes to a file of the same file system and flushing it.
Series Uploads(const Bench& bench) {
  constexpr size_t kSize = 50u << 20;
  const std::string source = bench.dir + "/upload-source.mp4";
  WriteSource(source, kSize);
  const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  void* mapped = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) Fail("mmap of the upload source");
  const std::string_view bytes(static_cast<const char*>(mapped), kSize);
  const std::string want_hash = "\"contentHash\":\"" + HexSHA256(bytes) + "\"";

  const std::string boundary = "bench-boundary-7d1f";
  int op = 0;
  auto upload = [&] {
    const std::string fields = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"operationId\"\r\n\r\n"
                               "bench-" +
                               std::to_string(op++) + "\r\n--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; "
                               "filename=\"clip.mp4\"\r\nContent-Type: video/mp4\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::string head =
        "POST /api/v1/asset-catalog/imports HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Connection: close\r\nContent-Type: multipart/form-data; boundary=" +
        boundary +
        "\r\nContent-Length: " + std::to_string(fields.size() + bytes.size() + tail.size()) +
        "\r\n\r\n";
    const std::string answer = Exchange(bench.server.port(), {head, fields, bytes, tail});
    if (!Answered200(answer) || answer.find(want_hash) == std::string::npos) {
      Fail("upload answered: " + answer.substr(0, 400));
    }
  };
  int copy = 0;
  std::vector<std::string> copies;
  auto dd = [&] {
    copies.push_back(bench.dir + "/dd-" + std::to_string(copy++));
    Run({"dd", "if=" + source, "of=" + copies.back(), "conv=fsync", "bs=1M", "status=none"});
  };

  Series series{.ours = "serve upload", .bare = "dd conv=fsync"};
  upload();
  dd();
  for (int round = 0; round < bench.rounds; ++round) {
    // Alternate which goes first, so neither always finds the other's write-back running.
    if (round % 2 == 0) {
      series.bare_seconds.push_back(Timed(dd));
      series.ours_seconds.push_back(Timed(upload));
    } else {
      series.ours_seconds.push_back(Timed(upload));
      series.bare_seconds.push_back(Timed(dd));
    }
    for (const std::string& c : copies) unlink(c.c_str());
    copies.clear();
  }
  munmap(mapped, kSize);
  unlink(source.c_str());
  return series;
}

struct Section {
  std::string_view name;   // for --only
  std::string_view title;  // what is measured
  double target;           // the ratio the server should stay within
  Series (*run)(const Bench&);
};

const Section kSections[] = {
    {"upload", "50 MiB multipart upload into the library vs dd conv=fsync bs=1M", 1.3, Uploads},
};

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = Flag(argc, argv, "server", PLUVO_SERVER_BINARY);
  const std::string only = Flag(argc, argv, "only", "");
  const int rounds = std::max(1, std::atoi(Flag(argc, argv, "rounds", "7").c_str()));

  std::string dir = (std::filesystem::temp_directory_path() / "serve-ratio-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) Fail("mkdtemp failed");
  int status = 0;
  {
    Server server(binary, dir);
    std::printf("%-8s %-14s %9s %-14s %9s %7s %7s\n", "section", "ours", "median", "bare", "median",
                "ratio", "target");
    for (const Section& section : kSections) {
      if (!only.empty() && section.name != only) continue;
      const Series s = section.run({.server = server, .dir = dir, .rounds = rounds});
      const double ours = Median(s.ours_seconds);
      const double bare = Median(s.bare_seconds);
      const double ratio = ours / bare;
      std::printf("%-8s %-14s %7.1fms %-14s %7.1fms %6.2fx %6.2fx  %s\n",
                  std::string(section.name).c_str(), s.ours.c_str(), ours * 1000, s.bare.c_str(),
                  bare * 1000, ratio, section.target, std::string(section.title).c_str());
      if (ratio > section.target) status = 2;
    }
  }
  std::printf("median of %d alternated rounds; exit status 2 when a ratio misses its target\n",
              rounds);
  std::filesystem::remove_all(dir);
  return status;
}
