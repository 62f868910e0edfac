// The S3-compatible test server as a child process of a test, on a loopback port chosen
// by the system. Start fails (it never skips) when node or the server is missing.
//
//   Result<std::unique_ptr<S3rverPeer>> peer = S3rverPeer::Start(dir, "b");
//   std::string endpoint = (*peer)->Endpoint();  // "http://127.0.0.1:<port>"
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "packages/base/error.h"
#include "packages/base/result.h"

#ifndef PLUVO_S3RVER_SCRIPT
#error "define PLUVO_S3RVER_SCRIPT (the path of testdata/run_s3rver.js) for tests using s3rver.h"
#endif

namespace pluvo::service::assetstorage::testing {

class S3rverPeer {
 public:
  static Result<std::unique_ptr<S3rverPeer>> Start(const std::string& data_dir,
                                                   const std::string& bucket) {
    const std::string modules = std::string(PLUVO_NPM_DIR) + "/node_modules";
    if (!std::filesystem::exists(modules + "/s3rver/package.json")) {
      return Error("s3rver is not installed in " + modules + " (run scripts/setup)",
                   ErrorKind::kUnavailable);
    }
    // An absolute path from the build: __FILE__ may be relative once the compiler cache
    // rewrites paths, and tests run from their own directories.
    const std::string script = PLUVO_S3RVER_SCRIPT;
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
      return Error("pipe failed", ErrorKind::kInternal);
    }
    pid_t pid = fork();
    if (pid < 0) return Error("fork failed", ErrorKind::kInternal);
    if (pid == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      setenv("NODE_PATH", modules.c_str(), 1);
      execlp(PLUVO_NODE, PLUVO_NODE, script.c_str(), data_dir.c_str(), bucket.c_str(), nullptr);
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    auto peer = std::unique_ptr<S3rverPeer>(new S3rverPeer(pid, in_pipe[1], out_pipe[0]));
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error("s3rver did not start in time", ErrorKind::kTimeout);
      pollfd p{.fd = peer->out_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      ssize_t n = read(peer->out_, buffer, sizeof buffer);
      if (n <= 0) return Error("s3rver ended before listening", ErrorKind::kUnavailable);
      line.append(buffer, static_cast<size_t>(n));
    }
    size_t colon = line.find(':');
    if (line.rfind("{\"port\":", 0) != 0 || colon == std::string::npos) {
      return Error("s3rver printed " + line, ErrorKind::kInternal);
    }
    peer->port_ = std::stoi(line.substr(colon + 1));
    return peer;
  }

  ~S3rverPeer() {
    close(in_);  // the server ends when its input closes
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10000);
    }
    close(out_);
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  S3rverPeer(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  pid_t pid_;
  int in_;
  int out_;
  int port_ = 0;
};

}  // namespace pluvo::service::assetstorage::testing
