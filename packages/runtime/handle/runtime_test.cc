// The runtime handle over a real runtime directory: what Open refuses and repairs, the
// admission of work around Close, and the services rows that follow the supervisor.
#include "packages/runtime/handle/runtime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/make_dirs.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/handle/errors.h"

namespace pluvo::runtime::handle {
namespace {

using namespace std::chrono_literals;

// A background context is not cancelled by itself, so a cancellation seen in the Close tests comes
// from the runtime.
const Context kRuntimeCtx = Context::Background();

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow a final link, so a dangling symlink still counts as present; a failed
  // call of whatever kind reads as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// The row points at project "demo", so a test stores Project() before it stores a service.
store::ServiceRecord Service(const std::string& id, const std::string& state) {
  return {.id = id,
          .project_id = "demo",
          .target = "web",
          .state = state,
          .relative_dir = "projects/demo/services/" + id,
          .endpoints_json = "{}",
          .started_at = Time::FromUnixMilli(1767000000000)};
}

store::ProjectRecord Project() {
  return {.id = "demo",
          .repository = "https://example.invalid/demo.git",
          .revision = "0123abcd",
          .ecosystem = "python",
          .state = "ready",
          .relative_dir = "projects/demo",
          .data_relative_dir = "data/demo",
          .spec_json = "{}",
          .installed_at = Time::FromUnixMilli(1767000000123)};
}

// Configuration is checked first: each case must fail with its exact message, and the directory
// that two of the cases name must not have been created.
TEST(RuntimeOpenTest, RefusesBadConfigurationBeforeTouchingTheDisk) {
  testsupport::TempDir dir;
  struct Case {
    Config config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Config{}, "workspace directory is required"},
      {Config{.workspace_dir = dir.Join("rt"), .retention = {.max_log_bytes = -1}},
       "retention limits cannot be negative"},
      {Config{.workspace_dir = dir.Join("rt"), .retention = {.max_log_age = Duration(-1s)}},
       "retention limits cannot be negative"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Runtime>> rt = Runtime::Open(c.config);
    ASSERT_FALSE(rt.ok());
    EXPECT_EQ(rt.error().Message(), c.want);
  }
  // One check after the loop covers both cases that name "rt", since a directory made by either
  // would still be there.
  EXPECT_FALSE(PathExists(dir.Join("rt")));
}

// Only max_log_groups is given, so 7 must survive while the other fields are filled in: 168h is
// seven days, 8388608 bytes are 8 MiB and 134217728 bytes are 128 MiB.
TEST(RuntimeOpenTest, FillsRetentionDefaultsAndKeepsGivenLimits) {
  testsupport::TempDir dir;
  Result<std::unique_ptr<Runtime>> rt =
      Runtime::Open({.workspace_dir = dir.Join("rt"), .retention = {.max_log_groups = 7}});
  PLUVO_ASSERT_OK(rt);
  const RetentionPolicy& got = (*rt)->config().retention;
  EXPECT_EQ(got.max_completed_operations, 200);
  EXPECT_EQ(got.max_operation_age.Value(), 168h);
  EXPECT_EQ(got.max_log_file_bytes, 8388608);
  EXPECT_EQ(got.max_log_groups, 7);
  EXPECT_EQ(got.max_log_age.Value(), 168h);
  EXPECT_EQ(got.max_log_bytes, 134217728);
}

// The directory belongs to one handle at a time. A refused second Open must leave the first handle
// working, and Close must hand the directory on with its stored rows.
TEST(RuntimeOpenTest, OneOpenPerDirectoryUntilClose) {
  testsupport::TempDir dir;
  Result<std::unique_ptr<Runtime>> first = Runtime::Open({.workspace_dir = dir.path()});
  PLUVO_ASSERT_OK(first);
  Result<std::unique_ptr<Runtime>> second = Runtime::Open({.workspace_dir = dir.path()});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrWorkspaceInUse()));
  // The expected text holds the same sentence twice, once as prefix and once from the error inside
  // it; only the start is compared, so details may follow.
  EXPECT_TRUE(second.error().Message().starts_with(
      "runtime workspace is already in use: runtime workspace is already in use"))
      << second.error().Message();
  PLUVO_ASSERT_OK((*first)->state().CreateProject(kRuntimeCtx, Project()));  // still usable
  // The first handle stays in scope to the end of the test, so it is Close and not destruction
  // that lets the third Open succeed.
  PLUVO_ASSERT_OK((*first)->Close());
  Result<std::unique_ptr<Runtime>> third = Runtime::Open({.workspace_dir = dir.path()});
  PLUVO_ASSERT_OK(third);
  PLUVO_EXPECT_OK((*third)->state().GetProject(kRuntimeCtx, "demo"));
}

// An entry the journal recovery does not know stops Open and is kept on disk. The last Open runs
// in the same process, so it also proves that the failed one did not keep the directory in use.
TEST(RuntimeOpenTest, AJournalItCannotFinishFailsOpenAndFreesTheDirectory) {
  testsupport::TempDir dir;
  // The journal directory is made before the first Open, so that the stray file is already there
  // when recovery reads it.
  ASSERT_TRUE(MkdirAll(dir.Join("state/operations"), 0700).ok());
  std::ofstream(dir.Join("state/operations/notes.txt")) << "notes";
  Result<std::unique_ptr<Runtime>> rt = Runtime::Open({.workspace_dir = dir.path()});
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().Message(), R"(unknown recovery entry "notes.txt"; preserved)");
  ASSERT_TRUE(PathExists(dir.Join("state/operations/notes.txt")));
  ASSERT_EQ(::unlink(dir.Join("state/operations/notes.txt").c_str()), 0);
  PLUVO_EXPECT_OK(Runtime::Open({.workspace_dir = dir.path()}));
}

// While it lives no file of the process can grow, so every write fails (and the signal that
// would end the process is ignored), as on a full disk.
class NoFileGrowth {
 public:
  NoFileGrowth() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Only the soft limit drops to 0. The hard limit keeps its value, which lets the destructor
    // raise the soft limit again without privileges.
    rlimit none = saved_;
    none.rlim_cur = 0;
    // The signal is ignored before the limit drops. In the other order a write between the two
    // calls, from another thread for instance, would end the process; with the signal ignored such
    // a write just fails with EFBIG.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileGrowth() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Restored after the limit, in the reverse order of the constructor, so the old handler is not
    // exposed while growth is still refused.
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// The first Open runs with file growth refused and must report the .gitignore write, leaving no
// half-written file; the second runs normally on the same directory and must finish the job.
TEST(RuntimeOpenTest, AGitignoreItCannotWriteFailsOpenFirstAndALaterOpenCompletesTheTree) {
  testsupport::TempDir dir;
  // The state database cannot be built either; the tree's error is the one answered.
  Result<std::unique_ptr<Runtime>> failed = [&] {
    // The guard lives only inside the lambda: the result is built while writes fail, then the
    // limit is lifted before the assertions run, whose own output may go to a file.
    NoFileGrowth refused;
    return Runtime::Open({.workspace_dir = dir.path()});
  }();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with("write Runtime workspace gitignore: write "))
      << failed.error().Message();
  EXPECT_FALSE(PathExists(dir.Join(".gitignore")));
  // A failed atomic write must remove its temporary file too; the loop looks at the top level of
  // the directory, where .gitignore itself belongs.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".atomic-")) << entry.path();
  }

  Result<std::unique_ptr<Runtime>> rt = Runtime::Open({.workspace_dir = dir.path()});
  PLUVO_ASSERT_OK(rt);
  std::stringstream gitignore;
  gitignore << std::ifstream(dir.Join(".gitignore")).rdbuf();
  // In git's pattern language this ignores everything in the directory except the .gitignore file
  // itself.
  EXPECT_EQ(gitignore.str(), "*\n!.gitignore\n");
  PLUVO_ASSERT_OK((*rt)->state().CreateProject(kRuntimeCtx, Project()));
  PLUVO_EXPECT_OK((*rt)->state().GetProject(kRuntimeCtx, "demo"));
}

// A row that says "running" when the directory is opened cannot belong to the new session, so Open
// rewrites its state and records a reason.
TEST(RuntimeOpenTest, ServicesLeftRunningBecomeInterrupted) {
  testsupport::TempDir dir;
  {
    // The block ends this handle without an explicit Close; the row stays "running" because no
    // supervisor event ever changed it.
    Result<std::unique_ptr<Runtime>> rt = Runtime::Open({.workspace_dir = dir.path()});
    PLUVO_ASSERT_OK(rt);
    PLUVO_ASSERT_OK((*rt)->state().CreateProject(kRuntimeCtx, Project()));
    PLUVO_ASSERT_OK((*rt)->state().CreateService(kRuntimeCtx, Service("svc1", "running")));
  }
  Result<std::unique_ptr<Runtime>> rt = Runtime::Open({.workspace_dir = dir.path()});
  PLUVO_ASSERT_OK(rt);
  Result<store::ServiceRecord> row = (*rt)->state().GetService(kRuntimeCtx, "svc1");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->state, "interrupted");
  EXPECT_EQ(row->error, "Runtime session ended before a clean stop");
}

// Two threads call Close while one piece of work is admitted. Both calls must return the same
// result, and afterwards both ways of starting work are refused.
TEST(RuntimeCloseTest, RefusesWorkAfterCloseAndEveryCloseGivesTheSameResult) {
  testsupport::TempDir dir;
  Result<std::unique_ptr<Runtime>> opened = Runtime::Open({.workspace_dir = dir.path()});
  PLUVO_ASSERT_OK(opened);
  Runtime& rt = **opened;
  Result<Admission::Work> work = rt.BeginWork(kRuntimeCtx);
  PLUVO_ASSERT_OK(work);
  // Each thread writes its own variable, and the test reads them after both joins, so no lock is
  // needed.
  Error first, second;
  std::thread a([&] { first = rt.Close(); });
  std::thread b([&] { second = rt.Close(); });
  // The order matters: Wait returns once Close has cancelled the work, and done() then lets Close
  // finish. Without done() both joins below would hang.
  work->ctx.Wait();  // Close cancels admitted work, then waits for it
  work->done();
  a.join();
  b.join();
  PLUVO_EXPECT_OK(first);
  EXPECT_TRUE(first.SameAs(second));
  for (Result<Admission::Work> late : {rt.BeginWork(kRuntimeCtx), rt.BeginBackground()}) {
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().Message(), "context canceled");
  }
}

// Guards the order inside Close. If it waited for the background operation before it cancelled
// foreground work, the operation would never end, and the test would hang rather than report a
// failure.
TEST(RuntimeCloseTest, CancelsForegroundWorkBeforeWaitingForBackgroundOperations) {
  testsupport::TempDir dir;
  Result<std::unique_ptr<Runtime>> opened = Runtime::Open({.workspace_dir = dir.path()});
  PLUVO_ASSERT_OK(opened);
  Runtime& rt = **opened;
  Result<Admission::Work> operation = rt.BeginBackground();
  PLUVO_ASSERT_OK(operation);
  Result<Admission::Work> work = rt.BeginWork(kRuntimeCtx);
  PLUVO_ASSERT_OK(work);
  // The operation ends only after the foreground work it waits on was cancelled.
  std::thread body([&] {
    work->ctx.Wait();
    operation->done();
  });
  // The foreground work also ends only on cancellation, so Close has to cancel it and then wait
  // for both done() calls.
  std::thread foreground([&] {
    work->ctx.Wait();
    work->done();
  });
  // EXPECT rather than ASSERT: an early return here would destroy two threads that are still
  // joinable, and that calls std::terminate.
  PLUVO_EXPECT_OK(rt.Close());
  body.join();
  foreground.join();
}

// The hook always fails, which shows that pruning errors end in the log while Open and Close still
// succeed. It also records at which moment it ran.
TEST(RuntimeCloseTest, PrunesDiagnosticsAtOpenAndCloseAndOnlyLogsAFailure) {
  testsupport::TempDir dir;
  auto memory = std::make_shared<log::MemoryHandler>();
  std::vector<std::string> moments;
  Result<std::unique_ptr<Runtime>> opened =
      Runtime::Open({.workspace_dir = dir.path(),
                     .logger = log::Logger(memory),
                     .prune_diagnostics = [&moments](Runtime& rt, const Context& ctx) -> Error {
                       // Even during Close the hook gets a context that is not cancelled, so
                       // pruning can still do its work.
                       EXPECT_FALSE(ctx.Done());
                       // BeginWork serves as a probe: admitted means the hook runs at open,
                       // refused means Close has begun.
                       Result<Admission::Work> work =
                           rt.BeginWork(ctx);  // refused once Close began
                       // Admitted work must be given back, or the later Close would wait for it
                       // without end.
                       if (work.ok()) work->done();
                       moments.push_back(work.ok() ? "open" : "close");
                       return Error("disk busy");
                     }});
  PLUVO_ASSERT_OK(opened);
  PLUVO_ASSERT_OK((*opened)->Close());  // the failure does not reach the caller
  // Exactly one run at each end, in this order; a further run would add an entry and fail the
  // comparison.
  EXPECT_EQ(moments, (std::vector<std::string>{"open", "close"}));
  std::optional<log::Record> logged = memory->Find("prune Runtime diagnostics");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(log::MemoryHandler::AttrText(*logged, "error"), "disk busy");
}

// Follows two instances: svc1 has a row and goes from running to failed, svc2 has ports but no
// row. Ports must be freed for the instance that ended and for no other.
TEST(RuntimeServicesTest, RowsFollowTheSupervisorAndEndedInstancesFreeTheirPorts) {
  testsupport::TempDir dir;
  auto memory = std::make_shared<log::MemoryHandler>();
  Result<std::unique_ptr<Runtime>> opened =
      Runtime::Open({.workspace_dir = dir.path(), .logger = log::Logger(memory)});
  PLUVO_ASSERT_OK(opened);
  Runtime& rt = **opened;
  PLUVO_ASSERT_OK(rt.state().CreateProject(kRuntimeCtx, Project()));
  PLUVO_ASSERT_OK(rt.state().CreateService(kRuntimeCtx, Service("svc1", "starting")));
  std::vector<std::string> keys;
  {
    // ReservePortLocked takes the held lock as an argument, so the three reservations happen under
    // one lock; the block releases it before the ports are committed.
    Runtime::PortsLock held = rt.LockPorts();
    for (int i = 0; i < 3; ++i) {
      Result<Runtime::ReservedPort> reserved = rt.ReservePortLocked(held, "127.0.0.1", 0);
      PLUVO_ASSERT_OK(reserved);
      keys.push_back(reserved->key);
    }
  }
  // svc1 gets two keys and svc2 one, so a release that frees a single port, or one that frees too
  // many, would show below.
  rt.CommitInstancePorts("svc1", {keys[0], keys[1]});
  rt.CommitInstancePorts("svc2", {keys[2]});

  // The start time differs from the one in the stored row (1767000009999 against 1767000000000),
  // so an overwritten start would be noticed.
  processcompose::ServiceInstance instance{.id = "svc1",
                                           .project_id = "demo",
                                           .target = "web",
                                           .state = "running",
                                           .pid = 4242,
                                           .endpoints = {{"web", "127.0.0.1:41001"}},
                                           .started_at = Time::FromUnixMilli(1767000009999)};
  struct Step {
    std::string state;
    std::string error;
    bool ports_held;
  };
  // The first step keeps state "running" and both ports; the second ends the instance, which must
  // store "exit 1" and free both ports.
  for (const Step& step : std::vector<Step>{{"running", "", true}, {"failed", "exit 1", false}}) {
    instance.state = step.state;
    instance.error = step.error;
    if (step.state == "failed") instance.stopped_at = Time::FromUnixMilli(1767000010000);
    rt.ServiceChanged(instance);
    Result<store::ServiceRecord> row = rt.state().GetService(kRuntimeCtx, "svc1");
    PLUVO_ASSERT_OK(row);
    EXPECT_EQ(row->state, step.state);
    EXPECT_EQ(row->pid, 4242);
    EXPECT_EQ(row->endpoints_json, R"({"web":"127.0.0.1:41001"})");
    EXPECT_EQ(row->error, step.error);
    EXPECT_EQ(row->started_at, Time::FromUnixMilli(1767000000000));  // the stored start stays
    EXPECT_EQ(rt.PortReserved(keys[0]), step.ports_held);
    EXPECT_EQ(rt.PortReserved(keys[1]), step.ports_held);
  }
  EXPECT_TRUE(rt.PortReserved(keys[2]));

  // A change of an instance without a row is only logged; its ports stay.
  instance.id = "svc2";
  // The instance still carries the failed state that freed the ports of svc1, yet without a row to
  // load the call stops before the release.
  rt.ServiceChanged(instance);
  std::optional<log::Record> logged = memory->Find("load service state");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(log::MemoryHandler::AttrText(*logged, "instance"), "svc2");
  EXPECT_TRUE(rt.PortReserved(keys[2]));
  rt.ReleaseInstancePorts("svc2");
  // Releasing an id that holds no ports is allowed and has no effect here.
  rt.ReleaseInstancePorts("unknown");
  EXPECT_FALSE(rt.PortReserved(keys[2]));

  // Rows of instances this supervisor does not run count as stopped.
  PLUVO_EXPECT_OK(rt.StopProjectServices(kRuntimeCtx, "demo"));
}

}  // namespace
}  // namespace pluvo::runtime::handle
