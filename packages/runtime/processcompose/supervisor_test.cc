/*
 * Drives the supervisor with real child processes: a Python fake, started through a shell script,
 * takes the place of process-compose and runs small HTTP or sleeping services. The fixture builds
 * these programs and the plans, and its Recorder collects what the change callback reports, so the
 * tests can compare the order of states as well as returned values. Where a time limit is tested,
 * the supervisor gets a ManualClock and the blocking call runs on another thread while the test
 * moves the clock. Other waits poll for files the children write.
 */
#include "packages/runtime/processcompose/supervisor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "packages/base/format.h"
#include "packages/base/subprocess.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/held_port.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/refusing_port.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/processcompose/cleanup.h"
#include "packages/runtime/processcompose/launch.h"

namespace pluvo::runtime::processcompose {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::FreePort;

const std::string kTestdata = PLUVO_PROCESSCOMPOSE_TESTDATA;

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string, so callers can poll a log that does not
// exist yet.
std::string SlurpFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// rfind with position 0 matches only at the start of the name. The directory must exist, since
// this form of directory_iterator throws otherwise.
size_t CountFiles(const std::string& dir, const std::string& prefix) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// Every state an instance reported, in the order the callback saw them.
class Recorder {
 public:
  // Called from the thread inside Start and from the waiter threads while a test may be reading,
  // hence the lock.
  void operator()(const ServiceInstance& instance) {
    std::lock_guard lock(mu_);
    states_[instance.id].push_back(instance.state);
  }
  std::vector<std::string> States(const std::string& id) const {
    std::lock_guard lock(mu_);
    // An id that has not reported gives an empty list, so a test may call back() on the result
    // only after a first report.
    auto it = states_.find(id);
    return it == states_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> states_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // A process-compose program: the fake with behaviour switches before its arguments.
  std::string FakeProcessCompose(const std::string& switches = "") {
    const std::string dir = root_.Join("bin-" + std::to_string(binaries_++));
    fs::create_directories(dir);
    const std::string path = dir + "/process-compose";
    // exec replaces the shell, so the pid the supervisor holds is the fake's own and SIGINT
    // reaches it directly. The switches come first; "$@" then passes on the supervisor's arguments
    // unchanged.
    std::ofstream(path) << "#!/bin/sh\nexec python3 '" << kTestdata << "/fake-process-compose.py' "
                        << switches << " \"$@\"\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  ResolvedService HTTPService(const std::string& name, int port, int status = 200) {
    ResolvedService service;
    service.name = name;
    service.command = {
        .executable = "python3",
        .args = {kTestdata + "/http_service.py", std::to_string(port), std::to_string(status)},
        .cwd = root_.path()};
    service.endpoint = "http://127.0.0.1:" + std::to_string(port);
    return service;
  }

  // With no probe set, a target made here counts as running after the startup grace.
  ResolvedService SleepService(const std::string& name) {
    ResolvedService service;
    service.name = name;
    service.command = {
        .executable = "/bin/sh", .args = {"-c", "exec sleep 60"}, .cwd = root_.path()};
    return service;
  }

  ServicePlan Plan(const std::string& id, std::vector<ResolvedService> services) {
    ServicePlan plan{.instance_id = id, .project_id = "demo", .root_dir = root_.path()};
    // The first service is the target, so the list must not be empty.
    plan.target = services.front().name;
    for (ResolvedService& service : services) plan.services[service.name] = service;
    return plan;
  }

  std::string InstanceDir(const std::string& id) { return root_.Join("services/" + id); }

  Config Configure(const std::string& binary, const TimeSource* time = nullptr) {
    // The recorder belongs to the fixture and outlives a supervisor local to the test body, so it
    // can also take the reports made while that supervisor is destroyed.
    return {.binary = binary,
            .on_change = [this](const ServiceInstance& i) { recorder_(i); },
            .time = time};
  }

  testsupport::TempDir root_;
  Recorder recorder_;
  int binaries_ = 0;
};

TEST_F(SupervisorTest, RunsAProbedTargetWithItsDependencyAndStopsCleanly) {
  // The server's secrets stay with the server; the service sees only its own variables.
  ::setenv("VESK_INTERNAL_API_TOKEN", "server-secret", 1);
  Supervisor supervisor(Configure(FakeProcessCompose()));
  const int port = FreePort();
  ResolvedService web = HTTPService("web", port, 302);  // a redirect counts as ready
  web.readiness = HTTPProbe{.url = web.endpoint + "/"};
  web.depends_on = {"env"};
  ResolvedService env;
  env.name = "env";
  env.command = {.executable = "/bin/sh",
                 .args = {"-c", "env; echo listed; exec sleep 60"},
                 .cwd = root_.path(),
                 .env = {{"SERVICE_VALUE", "it's"}}};

  auto [instance, err] = supervisor.Start(Context::Background(), Plan("a1", {web, env}));
  ::unsetenv("VESK_INTERNAL_API_TOKEN");
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(instance.state, "running");
  EXPECT_GT(instance.pid, 0);
  EXPECT_EQ(instance.endpoints, (std::map<std::string, std::string>{{"web", web.endpoint}}));
  EXPECT_FALSE(instance.started_at.IsZero());
  EXPECT_TRUE(instance.stopped_at.IsZero());
  // The id is refused before any file is written, so the running instance keeps its configuration.
  EXPECT_TRUE(Is(supervisor.Start(Context::Background(), Plan("a1", {web, env})).second,
                 ErrServiceInstanceExists()));

  const std::string dir = InstanceDir("a1");
  // "listed" is printed after env has ended, so once it is in the log the whole listing is there
  // to check.
  ASSERT_TRUE(
      Eventually([&] { return SlurpFile(dir + "/env.log").find("listed") != std::string::npos; }));
  const std::string listed = SlurpFile(dir + "/env.log");
  EXPECT_NE(listed.find("SERVICE_VALUE=it's\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("PATH="), std::string::npos) << listed;
  EXPECT_EQ(listed.find("server-secret"), std::string::npos) << listed;

  PLUVO_EXPECT_OK(supervisor.Logs("a1", ""));
  PLUVO_EXPECT_OK(supervisor.Logs("a1", "web"));
  EXPECT_TRUE(IsNotExist(supervisor.Logs("a1", "other").error()));

  PLUVO_EXPECT_OK(supervisor.Stop(Context::Background(), "a1"));
  // No polling is needed: Wait reports the final state before it marks the entry done, and Stop
  // returns after that.
  EXPECT_EQ(recorder_.States("a1"), (std::vector<std::string>{"starting", "running", "stopped"}));
  // The waiter leaves the table right after it reported the end.
  EXPECT_TRUE(Eventually(
      [&] { return Is(supervisor.Inspect("a1").error(), ErrServiceInstanceNotRunning()); }));
  EXPECT_TRUE(Is(supervisor.Stop(Context::Background(), "a1"), ErrServiceInstanceNotRunning()));
  EXPECT_TRUE(IsNotExist(supervisor.Logs("a1", "").error()));
  // The logs outlive the instance, while the generated configuration and launch scripts do not.
  EXPECT_TRUE(fs::exists(dir + "/web.log"));
  EXPECT_TRUE(fs::exists(dir + "/supervisor.log"));
  EXPECT_FALSE(fs::exists(dir + "/process-compose.yaml"));
  EXPECT_EQ(CountFiles(dir, "launch-"), 0u);
  EXPECT_EQ(CountFiles(dir, "service-"), 0u);
}

// Without a probe the target runs once it lived 150 ms; a process-compose that is gone
// before that ends the start with the state its exit gave.
TEST_F(SupervisorTest, ExitDuringStartupDecidesTheResult) {
  struct Case {
    std::string switches;
    std::string state;
    std::string error;
  } cases[] = {
      {"--exit-after-start 3", "failed",
       "process-compose exited during startup: process exited with code 3: exit status 3"},
      {"--exit-after-start 0", "stopped", ""},
  };
  testsupport::ManualClock clock;  // never moves: only the exit ends the wait
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    Supervisor supervisor(Configure(FakeProcessCompose(c.switches), &clock));
    // FakeProcessCompose has already raised binaries_, so the cases use "x1" and "x2" and their
    // recorded states stay apart.
    const std::string id = "x" + std::to_string(binaries_);
    auto [instance, err] = supervisor.Start(Context::Background(), Plan(id, {SleepService("job")}));
    EXPECT_EQ(instance.state, c.state);
    // An exit with 0 is no error for Start; only the state "stopped" tells that the target did not
    // stay up.
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // The final state is reported twice, by the waiter and again by FinishStartup ("starting",
    // "failed", "failed"), so just the last one is compared.
    EXPECT_EQ(recorder_.States(id).back(), c.state);
  }
}

// The budget is 60 s plus the initial delay: 30 s gives 90 s, and 1.5 s gives 61.5 s. Each case
// moves the clock to 1 ms before that, expects Start to be waiting still, and then moves the last
// millisecond.
TEST_F(SupervisorTest, ReadinessRetriesUntilItsBudgetEnds) {
  struct Case {
    int status;  // 0: nothing listens
    std::chrono::nanoseconds initial_delay;
    std::chrono::nanoseconds budget;
    std::string message;
  } cases[] = {
      {0, seconds(30), seconds(90), "readiness probe timed out after 1m30s"},
      {404, {}, seconds(60), "readiness probe timed out after 1m0s"},
      {500, milliseconds(1500), milliseconds(61500), "readiness probe timed out after 1m1.5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    testsupport::ManualClock clock;
    Supervisor supervisor(Configure(FakeProcessCompose(), &clock));
    testsupport::RefusingPort refusing;
    const int port = c.status == 0 ? refusing.port() : FreePort();
    ResolvedService web = c.status == 0 ? SleepService("web") : HTTPService("web", port, c.status);
    web.readiness = HTTPProbe{.url = "http://127.0.0.1:" + std::to_string(port) + "/",
                              .initial_delay = c.initial_delay};
    const std::string id = "r" + std::to_string(c.status);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto start =
        std::async(std::launch::async, [&] { return supervisor.Start(ctx, Plan(id, {web})); });
    // A failed assertion below would leave the start waiting on a clock nobody moves, and the
    // future's destructor waiting for it: this cancel, run first, ends the start.
    struct CancelOnExit {
      CancelFunc cancel;
      ~CancelOnExit() { cancel(); }
    } end_start{cancel};
    std::chrono::nanoseconds elapsed{0};
    if (c.status != 0) {  // answered, and asked again after a period
      const std::string log = InstanceDir(id) + "/web.log";
      auto asked = [&] {
        const std::string text = SlurpFile(log);
        size_t n = 0;
        for (size_t at = text.find("request "); at != std::string::npos;
             at = text.find("request ", at + 1)) {
          ++n;
        }
        return n;
      };
      // The probe's clock moves only once the service listens, so its budget lasts.
      ASSERT_TRUE(Eventually([&] { return Listening(port); }, seconds(60)));
      // Each step wakes the probe once, and the service logs a request before it answers:
      // a probe that reaches some other listener would otherwise be stepped until the budget.
      for (int step = 0;; ++step) {
        // The clock may move only while the probe sleeps. An earlier step would be lost, because
        // the probe reckons its next wake-up from the time it then reads.
        ASSERT_TRUE(clock.AwaitWaiters(1));
        // A second request proves that an answer outside 200 to 399 led to a retry and not to a
        // failure.
        if (asked() >= 2) break;
        // Ten steps use 5 s, far less than the smallest budget of 60 s.
        ASSERT_LT(step, 10) << "the service logged no request the probe made";
        clock.Advance(milliseconds(500));
        elapsed += milliseconds(500);
      }
    }
    // A case with a 60 s budget that took one step has 59.5 s left.
    const auto left = c.budget - elapsed;
    ASSERT_TRUE(clock.AwaitWaiters(1));
    // One long move is enough: the probe wakes, asks again and then sleeps only to the deadline,
    // since a whole period would end after it. With 90 s the clock stands at 89.999 s and the last
    // sleep is 1 ms.
    clock.Advance(std::chrono::duration_cast<Clock::duration>(left - milliseconds(1)));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(start.wait_for(seconds(0)), std::future_status::timeout);
    clock.Advance(milliseconds(1));
    // The clock now stands still, so the stop that follows cannot reach its ten-second kill; the
    // fake has to end on SIGINT.
    auto [instance, err] = start.get();
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(instance.state, "failed");
    // The probe's message comes first; lines for the exit or the clean-up may follow it.
    EXPECT_EQ(instance.error.rfind(c.message + "\n", 0) == 0 || instance.error == c.message, true)
        << instance.error;
    EXPECT_EQ(recorder_.States(id).back(), "failed");
  }
}

TEST_F(SupervisorTest, ProcessComposeIgnoringInterruptIsKilledAfterTenSeconds) {
  testsupport::ManualClock clock;
  Supervisor supervisor(Configure(FakeProcessCompose("--ignore-sigint"), &clock));
  auto start = std::async(std::launch::async, [&] {
    return supervisor.Start(Context::Background(), Plan("k1", {SleepService("job")}));
  });
  // The waiter on the clock is Start in its grace period, as the target has no probe.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kStartupGrace);
  auto [instance, err] = start.get();
  PLUVO_ASSERT_OK(err);
  ASSERT_EQ(instance.state, "running");
  // The fake ignores SIGINT from the moment it starts its services.
  ASSERT_TRUE(Eventually([&] { return fs::exists(ServicePIDPath(InstanceDir("k1"), "job")); }));

  auto stop =
      std::async(std::launch::async, [&] { return supervisor.Stop(Context::Background(), "k1"); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kStopGrace - milliseconds(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(instance.pid, 0), 0);  // still there after 9.999 s
  EXPECT_EQ(supervisor.Inspect("k1")->state, "running");
  clock.Advance(milliseconds(1));
  PLUVO_EXPECT_OK(stop.get());  // the service itself was cleaned up
  // The kill makes the exit an error and the record "failed", yet Stop returns only the clean-up
  // error, and here there is none.
  EXPECT_EQ(recorder_.States("k1").back(), "failed");
  EXPECT_FALSE(fs::exists(ServicePIDPath(InstanceDir("k1"), "job")));
}

TEST_F(SupervisorTest, CloseStopsAtMostFourAtOnce) {
  const std::string hold = root_.Join("hold/release");
  fs::create_directories(root_.Join("hold"));
  // The switch holds each interrupted fake until the release file exists. This supervisor runs on
  // the real clock, so the file must appear within the ten seconds of the stop grace, or the fakes
  // are killed.
  Supervisor supervisor(Configure(FakeProcessCompose("--hold-stop-until '" + hold + "'")));
  // Six are two more than may stop at once, so Close has to hold some back.
  for (int i = 0; i < 6; ++i) {
    const std::string id = "c" + std::to_string(i);
    auto [instance, err] = supervisor.Start(Context::Background(), Plan(id, {SleepService("job")}));
    PLUVO_ASSERT_OK(err);
  }
  ASSERT_TRUE(Eventually([&] { return CountFiles(root_.Join("hold"), "up-") == 6; }));

  auto close = std::async(std::launch::async, [&] { return supervisor.Close(); });
  ASSERT_TRUE(Eventually([&] { return CountFiles(root_.Join("hold"), "stopping-") >= 4; }));
  // No stop begins before one of the four ends, and none can end while they are held.
  EXPECT_FALSE(Eventually([&] { return CountFiles(root_.Join("hold"), "stopping-") > 4; },
                          milliseconds(300)));
  std::ofstream(hold) << "go";
  PLUVO_EXPECT_OK(close.get());
  EXPECT_EQ(CountFiles(root_.Join("hold"), "stopping-"), 6u);
  for (int i = 0; i < 6; ++i) {
    const std::string id = "c" + std::to_string(i);
    // "stopped" shows that each child ended without an error; a killed one would be "failed".
    EXPECT_EQ(recorder_.States(id).back(), "stopped") << id;
  }
}

// A process-compose of an earlier run of the server, found again by its stored pid.
TEST_F(SupervisorTest, OrphanOfAnEarlierRunIsStoppedWithItsServices) {
  // The test never creates this file, so the fake does not finish a stop by itself.
  const std::string hold = root_.Join("never");
  auto supervisor = std::make_unique<Supervisor>(
      Configure(FakeProcessCompose("--hold-stop-until '" + hold + "'")));
  auto [instance, err] =
      supervisor->Start(Context::Background(), Plan("o1", {SleepService("job")}));
  PLUVO_ASSERT_OK(err);
  const std::string dir = InstanceDir("o1");
  ASSERT_TRUE(Eventually([&] { return fs::exists(ServicePIDPath(dir, "job")); }));

  // A stored pid now used by another program is refused, and nothing is sent to it; the
  // services of the instance are still stopped.
  Result<std::unique_ptr<Subprocess>> stranger =
      Subprocess::Start(Context::Background(), {.path = "/bin/sleep", .args = {"60"}});
  PLUVO_ASSERT_OK(stranger);
  // Until the child has run exec, /proc shows the command line it inherited from the test program;
  // the refusal is meant to be tested against another program.
  ASSERT_TRUE(Eventually([&] {
    return SlurpFile("/proc/" + std::to_string((*stranger)->pid()) + "/cmdline").find("sleep") !=
           std::string::npos;
  }));
  Error refused = CleanupOrphan((*stranger)->pid(), dir + "/process-compose.yaml");
  EXPECT_EQ(refused.Message(),
            Sprintf("refusing to stop unverified orphan process %d", (*stranger)->pid()));
  // The refusal leaves the real process-compose running and keeps its configuration, whose path
  // the second call passes again.
  EXPECT_EQ(::kill(instance.pid, 0), 0);
  EXPECT_TRUE(fs::exists(dir + "/process-compose.yaml"));

  PLUVO_EXPECT_OK(CleanupOrphan(instance.pid, dir + "/process-compose.yaml"));
  EXPECT_FALSE(fs::exists(ServicePIDPath(dir, "job")));
  EXPECT_FALSE(fs::exists(dir + "/process-compose.yaml"));
  EXPECT_EQ(CountFiles(dir, "launch-"), 0u);
  EXPECT_TRUE(fs::exists(dir + "/job.log"));
  // This test's supervisor is still the parent, so its waiter sees the exit and records "failed"
  // for an end that was not clean. It does so on its own thread, hence the polling.
  ASSERT_TRUE(Eventually([&] { return recorder_.States("o1").back() == "failed"; }));
}

}  // namespace
}  // namespace pluvo::runtime::processcompose
