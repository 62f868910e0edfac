#include "packages/runtime/processcompose/cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/processcompose/launch.h"

namespace pluvo::runtime::processcompose {
namespace {

namespace fs = std::filesystem;

// A real child of the test that is no process of any instance.
std::unique_ptr<Subprocess> StartSleeper() {
  Result<std::unique_ptr<Subprocess>> child =
      Subprocess::Start(Context::Background(), {.path = "/bin/sleep", .args = {"60"}});
  EXPECT_TRUE(child.ok());
  return child.ok() ? std::move(*child) : nullptr;
}

// A child of the test, reaped by a thread of its own as soon as it ends (a zombie would
// keep its process group alive), and killed at the end of the test if still there.
struct Child {
  pid_t pid = -1;
  std::thread reaper;
  std::atomic<bool> reaped{false};

  Child(std::vector<std::string> argv, bool own_group) {
    pid = ::fork();
    if (pid == 0) {
      if (own_group) ::setpgid(0, 0);
      std::vector<char*> args;
      for (std::string& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    reaper = std::thread([this] {
      ::waitpid(pid, nullptr, 0);
      reaped = true;
    });
  }
  ~Child() {
    if (!reaped) ::kill(pid, SIGKILL);
    reaper.join();
  }
  bool Alive() const { return !reaped; }
};

// Runs a launch script of dir (its command a long sleep) as the leader of its own group,
// as process-compose does, once the PID file names it.
std::unique_ptr<Child> StartService(const std::string& dir, const std::string& service,
                                    const std::vector<std::string>& args = {"-c", "sleep 60"}) {
  EXPECT_TRUE(WriteLaunchScript(dir, service, "/bin/sh", args, {}).ok());
  auto child = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", LaunchScriptPath(dir, service)}, true);
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::ifstream in(ServicePIDPath(dir, service));
    pid_t recorded = 0;
    return in >> recorded && recorded == child->pid;
  }));
  return child;
}

TEST(CleanupTest, StopsVerifiedServicesAndReportsEveryBadPIDFile) {
  testsupport::TempDir dir;
  auto web = StartService(dir.path(), "web");
  std::ofstream(dir.Join("service-.pid")) << "12\n";
  std::ofstream(dir.Join("service-zero.pid")) << "0\n";
  std::ofstream(dir.Join("service-text.pid")) << " abc \n";
  fs::create_directory(dir.Join("service-a.pid"));
  std::ofstream(dir.Join("service-a.log")) << "kept";

  Error err = CleanupManagedServiceProcesses(dir.path());
  const std::string message = err.Message();
  for (const std::string& expected :
       {std::string("invalid managed service PID file \"service-.pid\""),
        "invalid managed service PID \"0\" in " + dir.Join("service-zero.pid"),
        "invalid managed service PID \"abc\" in " + dir.Join("service-text.pid")}) {
    EXPECT_NE(message.find(expected), std::string::npos) << message;
  }
  EXPECT_EQ(message.find("service-a"), std::string::npos) << message;
  EXPECT_TRUE(testsupport::Eventually([&] { return !web->Alive(); }));
  EXPECT_FALSE(fs::exists(ServicePIDPath(dir.path(), "web")));
  EXPECT_TRUE(fs::exists(dir.Join("service-zero.pid")));
  EXPECT_TRUE(fs::is_directory(dir.Join("service-a.pid")));
}

TEST(CleanupTest, NeverSignalsAnUnverifiedProcess) {
  testsupport::TempDir dir;
  std::unique_ptr<Subprocess> stranger = StartSleeper();
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::ifstream in("/proc/" + std::to_string(stranger->pid()) + "/cmdline");
    std::string line;
    return std::getline(in, line) && line.find("sleep") != std::string::npos;
  }));
  std::ofstream(ServicePIDPath(dir.path(), "web")) << stranger->pid() << "\n";

  Error err = CleanupManagedServiceProcesses(dir.path());
  EXPECT_EQ(err.Message(), Sprintf("clean managed service \"web\": refusing to stop unverified "
                                   "process %d",
                                   stranger->pid()));
  int status = 0;
  EXPECT_EQ(::waitpid(stranger->pid(), &status, WNOHANG), 0);  // still running
  EXPECT_TRUE(fs::exists(ServicePIDPath(dir.path(), "web")));

  // The same for an orphan that is no process-compose of this configuration.
  const std::string config = dir.Join("process-compose.yaml");
  std::ofstream(config) << "version: \"0.5\"\n";
  fs::remove(ServicePIDPath(dir.path(), "web"));
  err = CleanupOrphan(stranger->pid(), config);
  EXPECT_EQ(err.Message(),
            Sprintf("refusing to stop unverified orphan process %d", stranger->pid()));
  EXPECT_EQ(::waitpid(stranger->pid(), &status, WNOHANG), 0);
  EXPECT_TRUE(fs::exists(config));
}

TEST(CleanupTest, ServiceThatNoLongerLeadsItsGroupIsRefused) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteLaunchScript(dir.path(), "web", "/bin/sleep", {"60"}, {}).ok());
  // A process whose command line names the script but which runs in the test's group.
  const std::string script = LaunchScriptPath(dir.path(), "web");
  Child child({"/usr/bin/python3", "-c", "import time; time.sleep(60)", script}, false);
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::ifstream in("/proc/" + std::to_string(child.pid) + "/cmdline");
    std::string line;
    return std::getline(in, line) && line.find(script) != std::string::npos;
  }));
  Error err = CleanupManagedServiceProcess(child.pid, script);
  EXPECT_EQ(err.Message(), Sprintf("refusing to stop process %d with unexpected process group "
                                   "\"%d\"",
                                   child.pid, ::getpgrp()));
  EXPECT_TRUE(child.Alive());
}

TEST(CleanupTest, GroupIgnoringTermIsKilled) {
  testsupport::TempDir dir;
  // The command ignores TERM, and so does the script's clean-up wait for it.
  const std::string ready = dir.Join("ready");
  auto web = StartService(dir.path(), "web",
                          {"-c", "trap '' TERM; sleep 60 & : > \"$1\"; wait", "sh", ready});
  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(ready); }));
  const auto started = std::chrono::steady_clock::now();
  PLUVO_EXPECT_OK(CleanupManagedServiceProcess(web->pid, LaunchScriptPath(dir.path(), "web")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kGroupExitWait);
  EXPECT_TRUE(WaitForProcessGroupExit(web->pid, std::chrono::seconds(0)));
}

TEST(CleanupTest, OrphanCleanupStopsServicesAndRemovesGeneratedFiles) {
  testsupport::TempDir dir;
  auto web = StartService(dir.path(), "web");
  auto api = StartService(dir.path(), "api");
  const std::string config = dir.Join("process-compose.yaml");
  std::ofstream(config) << "version: \"0.5\"\n";
  std::ofstream(dir.Join("web.log")) << "log";

  // PID 0: no process-compose known; an exited process-compose id is the same.
  PLUVO_EXPECT_OK(CleanupOrphan(0, config));
  EXPECT_TRUE(testsupport::Eventually([&] { return !web->Alive() && !api->Alive(); }));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.insert(entry.path().filename());
  }
  EXPECT_EQ(left, std::set<std::string>{"web.log"});
}

}  // namespace
}  // namespace pluvo::runtime::processcompose
