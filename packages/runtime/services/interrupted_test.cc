// What the next Open finds after a process that held a running service died without
// stopping it: a real child process starts the service under the supervisor's stand-in and
// is killed with SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/runtime/actions/test_support.h"
#include "packages/runtime/services/instances.h"
#include "packages/runtime/store/store.h"

namespace pluvo::runtime::services {
namespace {

// A process that still runs; a zombie waiting for its reaper counts as gone.
bool ProcessLives(pid_t pid) {
  // A process that is already gone has no stat file, which leaves the string empty and the answer
  // false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The state letter stands one space after the command name's closing parenthesis. The name may
  // itself contain ')', so the search runs from the end: in "42 (a)b) Z 1" the last ')' is
  // followed by " Z", and close + 2 lands on the 'Z'.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Installs the service "web" and then closes the runtime, so that a test body decides which
// process opens the workspace next.
class InterruptedServiceTest : public actions::test::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    // exec keeps the shell's pid, so the number written to web.pid stays the pid of the running
    // sleep.
    records::Service web{
        .command = actions::test::Sh("echo $$ > \"$RUNTIME_DATA_DIR/web.pid\"; exec sleep 300")};
    data_dir_ = Install({.services = {{"web", web}}}).data_dir;
    PLUVO_ASSERT_OK(rt_->Close());
    rt_.reset();
  }
  std::string data_dir_;
};

TEST_F(InterruptedServiceTest, TheNextOpenStopsWhatAKilledProcessLeftRunning) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child must not return into gtest. It leaves by _exit or sits in pause until it is killed,
  // so no destructor stops the service on its behalf.
  if (holder == 0) {
    ::close(ready[0]);
    Open();
    auto [instance, err] = StartService(*rt_, Context::Background(), "demo", "web");
    // One line carries the outcome to the parent: either the instance id and pid with a space
    // between them, or text starting with "error".
    const std::string line = err ? "error " + err.Message() + "\n"
                                 : instance.id + " " + std::to_string(instance.pid) + "\n";
    if (::write(ready[1], line.data(), line.size()) < 0) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Reading stops at the newline rather than at end of file, because the paused child keeps its
  // write end open.
  std::string line;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(ready[0]);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(line.starts_with("error")) << line;
  const std::string id = line.substr(0, line.find(' '));
  // The recorded pid is the supervisor's; the service's own pid comes from web.pid below.
  const pid_t supervisor = std::stoi(line.substr(line.find(' ') + 1));
  ASSERT_TRUE(ProcessLives(supervisor));
  pid_t service = 0;
  // The service's shell writes its pid in its own time, so the file may still be missing or empty
  // here; service stays 0 until a number can be read.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::ifstream(data_dir_ + "/web.pid") >> service;
    return service > 0;
  }));
  ASSERT_TRUE(ProcessLives(service));

  Open();
  Result<store::ServiceRecord> row = rt_->state().GetService(Context::Background(), id);
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->state, "interrupted");
  EXPECT_EQ(row->error, "Runtime session ended before a clean stop");
  // The processes may take a moment to disappear after Open has returned, hence the polling.
  EXPECT_TRUE(testsupport::Eventually([&] { return !ProcessLives(supervisor); }));
  EXPECT_TRUE(testsupport::Eventually([&] { return !ProcessLives(service); }));
}

TEST_F(InterruptedServiceTest, ARecordedPIDOfAnUnrelatedProcessFailsOpenAndKeepsTheRow) {
  Result<std::unique_ptr<Subprocess>> started = Subprocess::Start(
      Context::Background(), {.path = "/bin/sleep", .args = {"300"}, .kill_at_once = true});
  PLUVO_ASSERT_OK(started);
  Subprocess& unrelated = **started;
  {
    // The row goes straight into the state database while no runtime has it open. It claims that a
    // live process, never started as a service, is the running "web".
    Result<std::unique_ptr<store::Store>> db = store::Store::Open(dir_.Join("rt/state/runtime.db"));
    PLUVO_ASSERT_OK(db);
    PLUVO_ASSERT_OK((*db)->CreateService(Context::Background(),
                                         {.id = "svc-stale",
                                          .project_id = "demo",
                                          .target = "web",
                                          .state = "running",
                                          .pid = unrelated.pid(),
                                          .relative_dir = "projects/demo/services/svc-stale",
                                          .endpoints_json = "{}",
                                          .started_at = Time::FromUnixMilli(1767000000000)}));
    PLUVO_ASSERT_OK((*db)->Close());
  }
  Result<std::unique_ptr<handle::Runtime>> failed =
      handle::Runtime::Open({.workspace_dir = dir_.Join("rt")});
  // One row that cannot be verified fails the whole Open, and the message names both the service
  // and the pid.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "clean interrupted service \"svc-stale\": refusing to stop unverified orphan process " +
                std::to_string(unrelated.pid()));
  EXPECT_TRUE(ProcessLives(unrelated.pid()));

  Result<std::unique_ptr<store::Store>> db = store::Store::Open(dir_.Join("rt/state/runtime.db"));
  PLUVO_ASSERT_OK(db);  // the failed Open let the directory go
  Result<store::ServiceRecord> row = (*db)->GetService(Context::Background(), "svc-stale");
  PLUVO_ASSERT_OK(row);
  // The row is unchanged, so the recorded pid is still there for a later Open to examine.
  EXPECT_EQ(row->state, "running");
  EXPECT_EQ(row->error, "");
  PLUVO_EXPECT_OK((*db)->Close());
  unrelated.Close();
}

}  // namespace
}  // namespace pluvo::runtime::services
