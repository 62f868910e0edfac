// Test support for the tests that run the real executable: a child process with piped
// standard streams and a fixture with a workspace, home and configuration directories of
// its own.
//
//   class MyTest : public pluvo::cmd::testing::ServeTest {};
//   Child child({"--workspace", Workspace()}, Env());
//   int port = BannerPort(child);
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/assetstorage/testing/s3rver.h"

namespace pluvo::cmd::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The executable with piped standard streams; both outputs are collected as they come.
class Child {
 public:
  // wrapper, when given, is a command that runs the executable (as another user, say): it
  // must exec it, so that the child's pid is the executable's.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::vector<std::string>& wrapper = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<std::string> argv_text = wrapper;
    argv_text.push_back(PLUVO_SERVER_BINARY);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait(5s);
    }
    CloseStdin();
    if (reader_.joinable()) reader_.join();
    // A lookup that found nothing is the client's 404: a server that answered one 500 has a
    // path that lost the failure's kind.
    for (const std::string& line : FailedRequestsThatFoundNothing(err_)) {
      ADD_FAILURE() << "the server answered a record that is not there with a 5xx:\n" << line;
    }
  }

  // The "request failed" records of a log whose error is a record not found.
  static std::vector<std::string> FailedRequestsThatFoundNothing(const std::string& log) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string_view line(log.data() + start, end - start);
      if (line.find("request failed") != std::string_view::npos &&
          line.find("record not found") != std::string_view::npos) {
        out.emplace_back(line);
      }
      start = end + 1;
    }
    return out;
  }

  // Waits until the output holds text; gives the output so far.
  std::optional<std::string> WaitForStdout(const std::string& text, Clock::duration timeout) {
    return WaitFor(out_, text, timeout);
  }
  // The same for the error stream: log lines reach the reader thread after the answer that
  // caused them, so a test waits for them rather than reading once.
  std::optional<std::string> WaitForStderr(const std::string& text, Clock::duration timeout) {
    return WaitFor(err_, text, timeout);
  }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }

  pid_t pid() const { return pid_; }
  void Signal(int signo) { kill(pid_, signo); }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  bool Alive() {
    if (exited_) return false;
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) Record(status);
    return !exited_;
  }
  // The raw wait status once the child ended within timeout.
  std::optional<int> Wait(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!exited_) {
      int status = 0;
      pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        Record(status);
        break;
      }
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }

 private:
  std::optional<std::string> WaitFor(const std::string& stream, const std::string& text,
                                     Clock::duration timeout) {
    std::unique_lock lock(mu_);
    bool seen = cv_.wait_for(
        lock, timeout, [&] { return stream.find(text) != std::string::npos || streams_closed_; });
    if (!seen || stream.find(text) == std::string::npos) return std::nullopt;
    return stream;
  }
  void Record(int status) {
    exited_ = true;
    status_ = status;
  }
  void Read(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0 && poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        std::lock_guard lock(mu_);
        if (n > 0) {
          (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    streams_closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool streams_closed_ = false;
};

// The tools directory beside the executable's directory, where scripts/setup lays out the
// pi bundle and serve looks for it.
inline std::string ToolsBesideTheExecutable() {
  return std::filesystem::weakly_canonical(
             std::filesystem::path(PLUVO_SERVER_BINARY).parent_path().parent_path() / "tools")
      .string();
}

inline int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Signals the child and gives its exit code (-1 when it did not exit normally) once it
// has ended within timeout; nothing when it is still running then.
inline std::optional<int> ExitCodeAfterSignal(Child& child, int signo, Clock::duration timeout) {
  child.Signal(signo);
  std::optional<int> status = child.Wait(timeout);
  if (!status.has_value()) return std::nullopt;
  return ExitCode(*status);
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::filesystem::canonical(temp_.path()).string(); }

  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_ + "/home",
                                    "XDG_CONFIG_HOME=" + dir_ + "/config", "NO_COLOR=1",
                                    "QUORVEL_SERVER_PORT=0"};
    // A later value of a name replaces the earlier one: the child would read the first.
    for (const std::string& entry : extra) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env.push_back(entry);
    }
    return env;
  }
  // The web target with what its start checks (a bucket, which the test's own
  // S3-compatible server holds unless extra names another endpoint; its origin; the account
  // service's address, which nothing answers unless extra names a stand-in; a secrets key),
  // then extra.
  std::vector<std::string> WebTargetEnv(std::vector<std::string> extra = {}) const {
    const bool own_store = std::none_of(extra.begin(), extra.end(), [](const std::string& e) {
      return e.rfind("QUORVEL_ASSET_ENDPOINT=", 0) == 0;
    });
    std::vector<std::string> env = {
        "QUORVEL_APP_TARGET=web",
        "QUORVEL_ASSET_STORAGE=s3",
        "QUORVEL_ASSET_REGION=us-east-1",
        "QUORVEL_ASSET_BUCKET=bucket",
        "QUORVEL_ASSET_ACCESS_KEY_ID=S3RVER",
        "QUORVEL_ASSET_SECRET_ACCESS_KEY=S3RVER",
        "QUORVEL_WEB_ORIGIN=https://studio.example",
        "QUORVEL_KOLVANE_API_BASE_URL=http://127.0.0.1:9",
        "QUORVEL_SECRETS_KEY=" + std::string(64, '7'),
    };
    if (own_store) env.push_back("QUORVEL_ASSET_ENDPOINT=" + ObjectStoreEndpoint());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The endpoint of the test's S3-compatible server with the bucket "bucket", started on
  // first use.
  std::string ObjectStoreEndpoint() const {
    if (!object_store_) {
      Result<std::unique_ptr<::pluvo::service::assetstorage::testing::S3rverPeer>> peer =
          ::pluvo::service::assetstorage::testing::S3rverPeer::Start(dir_ + "/objects", "bucket");
      EXPECT_TRUE(peer.ok()) << peer.error().Message();
      if (!peer.ok()) return "http://127.0.0.1:9";
      object_store_ = std::move(*peer);
    }
    return object_store_->Endpoint();
  }
  std::string Workspace() const { return dir_ + "/ws"; }

  // Waits for the banner and gives the port it names.
  int BannerPort(Child& child) {
    std::optional<std::string> out = child.WaitForStdout("Agent runtime: ", 10s);
    if (!out) {
      ADD_FAILURE() << "no banner; stdout: " << child.Stdout() << "\nstderr: " << child.Stderr();
      return 0;
    }
    std::smatch match;
    std::regex serving("Serving workspace at http://127\\.0\\.0\\.1:([0-9]+)\n");
    if (!std::regex_search(*out, match, serving)) {
      ADD_FAILURE() << *out;
      return 0;
    }
    return std::stoi(match[1]);
  }

  static nlohmann::json Health(int port, const std::string& path = "/api/v1/health") {
    httplib::Client client("127.0.0.1", port);
    httplib::Result res = client.Get(path);
    if (!res) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  testsupport::TempDir temp_{"serve"};
  std::string dir_;
  mutable std::unique_ptr<::pluvo::service::assetstorage::testing::S3rverPeer> object_store_;
};

}  // namespace pluvo::cmd::testing
