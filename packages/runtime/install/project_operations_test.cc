/*
 * Drives ProjectOperations against a runtime opened in a temporary directory and checks the
 * records it hands back while an operation runs and after it ends. Bodies made by Held send their
 * reports, fire started_, then wait for release_ or their context, so a test can look at an
 * operation in mid-run. The usual order is start, wait for started_, inspect or cancel, fire
 * release_, then read the final record through Finished. Those bodies use the fixture's events, so
 * TearDown releases them before it takes the operations and the runtime apart.
 */
#include "packages/runtime/install/project_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/handle/errors.h"

namespace pluvo::runtime::install {
namespace {

using records::Installation;
using records::InstallationProgress;
using ::testing::ElementsAre;

const Context kOperationsCtx = Context::Background();

// Flattens the log to "source|message" in recorded order. An empty stream takes the entries of all
// streams, any other value must match exactly.
std::vector<std::string> LogLines(const Installation& rec, std::string_view stream = "") {
  std::vector<std::string> out;
  for (const auto& e : rec.logs) {
    if (stream.empty() || e.stream == stream) out.push_back(e.source + "|" + e.message);
  }
  return out;
}

class ProjectOperationsTest : public ::testing::Test {
 protected:
  // Also called by a test that needs another retention or clock. Such a caller must first reset
  // ops_ and close the old runtime, because ops_ is built from *rt_ and both use the same
  // workspace directory.
  void Open(handle::RetentionPolicy retention = {}, WallClock clock = nullptr) {
    auto opened = handle::Runtime::Open({.workspace_dir = dir_.Join("rt"), .retention = retention});
    PLUVO_ASSERT_OK(opened);
    rt_ = std::move(*opened);
    ops_ = std::make_unique<ProjectOperations>(*rt_, std::move(clock));
  }
  void SetUp() override { Open(); }
  void TearDown() override {
    // A kIgnore body waits for release_ alone, so a test that stopped at a failed assertion would
    // leave it waiting for good. In tests that have already fired it, this is a second call.
    release_.Fire();
    // Goes before the runtime it was built from. rt_ is null if SetUp failed, since gtest still
    // runs TearDown then.
    ops_.reset();
    if (rt_) {
      // For a test that closed the runtime itself this is a second Close, which must succeed too.
      PLUVO_EXPECT_OK(rt_->Close());
    }
  }

  // Uses EXPECT, as gtest's fatal assertions need a void function. If the record can't be read,
  // the failure is noted and an empty Installation comes back, so the caller's field checks fail
  // without touching a missing value.
  Installation Finished(const std::string& id) {
    PLUVO_EXPECT_OK(ops_->WaitInstallation(kOperationsCtx, id));
    auto rec = ops_->GetInstallation(id);
    PLUVO_EXPECT_OK(rec);
    return rec.ok() ? *rec : Installation{};
  }

  // How a held body meets a cancel.
  enum class OnCancel { kReturn, kIgnore, kReturnAfterRelease };
  // A body that reports, then waits for the test (or its context) before it answers.
  InstallBody Held(std::vector<InstallationProgress> reports,
                   OnCancel on_cancel = OnCancel::kReturn) {
    // The reports are copied into the closure because it runs after Held has returned; the events
    // are reached through this.
    return [this, reports, on_cancel](
               const Context& ctx, const InstallationReporter& progress,
               const records::InstallationLogReporter&) -> Result<records::Project> {
      for (const auto& p : reports) progress(p);
      // Fired after the last report, so a test that gets past started_.Wait() finds every report
      // already delivered.
      started_.Fire();
      switch (on_cancel) {
        case OnCancel::kReturn:
          if (!release_.WaitOrEnd(ctx)) return Errorf("waiting: %w", ctx.Err());
          break;
        case OnCancel::kIgnore:
          release_.Wait();
          break;
        case OnCancel::kReturnAfterRelease:
          // Needs both a cancel and a release. Between the two the operation stays running with
          // its cancel pending, which lets a test ask for the cancel again; without a cancel this
          // body never returns.
          ctx.Wait();
          release_.Wait();
          return Errorf("waiting: %w", ctx.Err());
      }
      return records::Project{.id = "installed"};
    };
  }

  testsupport::TempDir dir_;
  std::unique_ptr<handle::Runtime> rt_;
  std::unique_ptr<ProjectOperations> ops_;
  // Members are destroyed in reverse order, so both events would go before ops_; the explicit
  // reset in TearDown ends ops_ while they still exist.
  OneShot started_;
  OneShot release_;
};

TEST_F(ProjectOperationsTest, StartAnswersQueuedThenTheBodyDecidesTheEnd) {
  auto started = ops_->StartProjectInstallation("", "install", {}, Held({}));
  PLUVO_ASSERT_OK(started);
  EXPECT_EQ(started->state, "queued");
  ASSERT_EQ(started->steps.size(), 10u);  // the full install plan
  // The first step already runs while the operation as a whole is still queued.
  EXPECT_EQ(started->steps[0].state, "running");
  EXPECT_TRUE(started->steps[0].started_at.has_value());
  EXPECT_EQ(started->steps[1].state, "pending");
  ASSERT_EQ(started->history.size(), 1u);
  EXPECT_EQ(started->history[0].message, "正在校验安装请求");
  EXPECT_THAT(LogLines(*started), ElementsAre("Runtime|正在校验安装请求"));

  started_.Wait();
  // started_ only proves that the body was entered, so the change of state in the record is polled
  // for.
  PLUVO_ASSERT_EVENTUALLY(ops_->GetInstallation(started->id)->state == "running");
  release_.Fire();
  Installation done = Finished(started->id);
  EXPECT_EQ(done.state, "succeeded");
  EXPECT_EQ(done.project_id, "installed");  // taken from the installed project
  ASSERT_TRUE(done.project.has_value());
  // The whole value is compared, so a field not named here must hold its default.
  EXPECT_EQ(done.progress,
            (InstallationProgress{
                .phase = "complete", .message = "安装完成", .completed = 1, .total = 1}));
  // The body reported no phase at all, yet success closes all steps of the plan.
  for (const auto& step : done.steps) EXPECT_EQ(step.state, "succeeded") << step.id;
  EXPECT_TRUE(done.finished_at.has_value());
  EXPECT_EQ(LogLines(done).back(), "Runtime|安装完成");
}

TEST_F(ProjectOperationsTest, HistorySkipsRepeatsAndKeepsTheNewestEighty) {
  std::vector<InstallationProgress> reports = {{.phase = "source", .message = "same"},
                                               {.phase = "source", .message = "same"}};
  for (int i = 0; i < 80; ++i) {
    reports.push_back({.phase = "commands", .message = Sprintf("step %d", i)});
  }
  auto started = ops_->StartProjectInstallation("demo", "install", {}, Held(reports));
  PLUVO_ASSERT_OK(started);
  started_.Wait();
  // Read while the body is still held, so the history ends with its own last report and no closing
  // entry has taken a place in it.
  auto rec = ops_->GetInstallation(started->id);
  PLUVO_ASSERT_OK(rec);
  // The initial value, one "same" and 80 steps are 82 distinct values: the two oldest go.
  ASSERT_EQ(rec->history.size(), 80u);
  EXPECT_EQ(rec->history.front().message, "step 0");
  EXPECT_EQ(rec->history.back().message, "step 79");
  // The body never said that source ended; reporting the later phase commands is what closes it.
  EXPECT_EQ(rec->steps[2].state, "succeeded");  // source
  EXPECT_EQ(rec->steps[6].state, "running");    // commands
  // A source report is logged as the source's line.
  EXPECT_EQ(LogLines(*rec)[1], "Source|same");
}

TEST_F(ProjectOperationsTest, CancelIsLoggedOnceAndEndsCanceledInThePhaseReached) {
  auto started = ops_->StartProjectInstallation(
      "demo", "install", {},
      Held({{.phase = "commands", .message = "正在执行安装步骤 1/1"}},
           OnCancel::kReturnAfterRelease));
  PLUVO_ASSERT_OK(started);
  started_.Wait();
  // The body is held after the cancel, so both requests meet a running operation and must get the
  // same answer.
  for (int i = 0; i < 2; ++i) {
    auto asked = ops_->CancelInstallation(started->id);
    PLUVO_ASSERT_OK(asked);
    EXPECT_EQ(asked->progress.message, "正在取消安装");
    EXPECT_EQ(asked->state, "running");
  }
  release_.Fire();
  Installation done = Finished(started->id);
  EXPECT_EQ(done.state, "canceled");
  // The phase is the last one reported, while the message is replaced and the counts are at their
  // defaults.
  EXPECT_EQ(done.progress, (InstallationProgress{.phase = "commands", .message = "安装已取消"}));
  EXPECT_EQ(done.steps[6].state, "canceled");
  EXPECT_TRUE(done.steps[6].finished_at.has_value());
  // The step after the canceled one was never reached, so it is left pending and not marked
  // canceled.
  EXPECT_EQ(done.steps[7].state, "pending");
  std::vector<std::string> system = LogLines(done, "system");
  EXPECT_EQ(std::count(system.begin(), system.end(), "Runtime|正在取消安装"), 1);
  // The body's own error text goes to stderr, with the "waiting: " it was wrapped in.
  EXPECT_THAT(LogLines(done, "stderr"), ElementsAre("Runtime|waiting: context canceled"));

  // A finished operation is returned as it is.
  auto again = ops_->CancelInstallation(started->id);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->state, "canceled");
  // An equal log length shows that the late cancel added no line.
  EXPECT_EQ(again->logs.size(), done.logs.size());
}

TEST_F(ProjectOperationsTest, ABodyThatIgnoresTheCancelSucceeds) {
  auto started = ops_->StartProjectInstallation("demo", "install", {}, Held({}, OnCancel::kIgnore));
  PLUVO_ASSERT_OK(started);
  // Makes the cancel meet a body that is already running.
  started_.Wait();
  PLUVO_ASSERT_OK(ops_->CancelInstallation(started->id));
  release_.Fire();
  // A cancel is only a request: the body returned a project, so its result decides the state.
  EXPECT_EQ(Finished(started->id).state, "succeeded");
}

TEST_F(ProjectOperationsTest, FailuresAreClassifiedAndBlockersLogged) {
  auto blocked = records::MakeProjectRemovalBlockedError(
      Error("project directory is busy"),
      {{.name = "python", .pid = 41, .path = "/p/a"}, {.name = "node", .pid = 42, .path = "/p/b"}});
  // The body captures blocked by reference, so blocked must outlive the operation; Finished below
  // waits for that end.
  auto started = ops_->StartProjectOperation(
      "demo", "uninstall", records::RemovalPlan(false), {.phase = "stopping", .message = "stop"},
      {.phase = "removal-complete", .message = "done"},
      [&](const Context&, const InstallationReporter&, const records::InstallationLogReporter&)
          -> Result<std::optional<records::Project>> { return blocked; });
  PLUVO_ASSERT_OK(started);
  Installation done = Finished(started->id);
  EXPECT_EQ(done.state, "failed");
  EXPECT_EQ(done.error, "project directory is busy");
  EXPECT_EQ(done.error_code, "files_in_use");
  ASSERT_EQ(done.blockers.size(), 2u);
  // The blockers come first, one line each in their given order, and the error message follows:
  // two blockers make three lines.
  const std::vector<std::string> stderr_lines = LogLines(done, "stderr");
  ASSERT_EQ(stderr_lines.size(), 3u);
  EXPECT_EQ(stderr_lines[0], "Runtime|" + records::FormatProjectRemovalBlocker(done.blockers[0]));
  EXPECT_EQ(stderr_lines[1], "Runtime|" + records::FormatProjectRemovalBlocker(done.blockers[1]));
  EXPECT_EQ(stderr_lines[2], "Runtime|project directory is busy");
  EXPECT_EQ(done.progress.message, std::string(records::OperationKindLabel("uninstall")) + "失败");
  // The body reported no phase, so the failure falls on the first step.
  EXPECT_EQ(done.steps[0].state, "failed");
}

TEST_F(ProjectOperationsTest, IdsAreCheckedAndUnknownOnesAreNotFound) {
  // An empty id, a leading dash and a slash are refused by form, with a message of their own; a
  // well-formed but unknown id gives ErrNotFound instead.
  for (const char* bad : {"", "-x", "a/b"}) {
    EXPECT_EQ(ops_->GetInstallation(bad).error().Message(),
              Sprintf("invalid installation id %q", bad));
    EXPECT_EQ(ops_->CancelInstallation(bad).error().Message(),
              Sprintf("invalid installation id %q", bad));
  }
  EXPECT_TRUE(Is(ops_->GetInstallation("nope").error(), handle::ErrNotFound()));
  EXPECT_TRUE(Is(ops_->CancelInstallation("nope").error(), handle::ErrNotFound()));
  EXPECT_TRUE(Is(ops_->WaitInstallation(kOperationsCtx, "nope"), handle::ErrNotFound()));

  auto started = ops_->StartProjectInstallation("demo", "install", {}, Held({}));
  PLUVO_ASSERT_OK(started);
  // A context that has already ended stops the wait but not the operation, whose record still has
  // no finish time.
  auto [ended, cancel] = WithCancel(kOperationsCtx);
  cancel();
  EXPECT_TRUE(Is(ops_->WaitInstallation(ended, started->id), ErrCanceled()));
  EXPECT_EQ(ops_->GetInstallation(started->id)->finished_at, std::nullopt);
}

TEST_F(ProjectOperationsTest, ListingIsNewestFirstThenGreaterIdAndFinishedRecordsArePruned) {
  // SetUp has opened a runtime on this directory, so it is taken down, operations first, before
  // Open runs again.
  ops_.reset();
  PLUVO_ASSERT_OK(rt_->Close());
  // One fixed time for every start leaves the id as the only thing that can order the records.
  const records::WallTime fixed = std::chrono::system_clock::now();
  Open({.max_completed_operations = 2}, [fixed] { return fixed; });
  auto quick = [](const Context&, const InstallationReporter&,
                  const records::InstallationLogReporter&) -> Result<records::Project> {
    return records::Project{.id = "p"};
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto started = ops_->StartProjectInstallation("", "install", {}, quick);
    PLUVO_ASSERT_OK(started);
    // Wait before the next start: its prune must see this one finished.
    if (ids.size() < 2) {
      PLUVO_ASSERT_OK(ops_->WaitInstallation(kOperationsCtx, started->id));
    }
    ids.push_back(started->id);
  }
  // The last one may be pruned the moment it finishes, when its id is the least.
  const Error last = ops_->WaitInstallation(kOperationsCtx, ids.back());
  ASSERT_TRUE(!last || Is(last, handle::ErrNotFound())) << last.Message();
  std::vector<std::string> listed;
  for (const auto& rec : ops_->ListInstallations()) listed.push_back(rec.id);
  // All share one start time; of three finished ones the two greatest ids stay.
  std::vector<std::string> sorted = ids;
  std::sort(sorted.rbegin(), sorted.rend());
  // If the ids were b, c and a in order of starting, the list would be c, b, and a would be pruned
  // although it started last.
  EXPECT_THAT(listed, ElementsAre(sorted[0], sorted[1]));
  EXPECT_TRUE(Is(ops_->WaitInstallation(kOperationsCtx, sorted[2]), handle::ErrNotFound()));
}

TEST_F(ProjectOperationsTest, CloseCancelsRunningOperationsAndRefusesNewOnes) {
  auto started = ops_->StartProjectInstallation("demo", "install", {}, Held({}));
  PLUVO_ASSERT_OK(started);
  started_.Wait();
  PLUVO_ASSERT_OK(rt_->Close());
  // Close ended the body's context, so Held returned its error. The record can still be read after
  // the runtime is closed.
  EXPECT_EQ(Finished(started->id).state, "canceled");

  auto refused = ops_->StartProjectInstallation("demo", "install", {}, Held({}));
  EXPECT_EQ(refused.error().Message(), "context canceled");
  // The refused start leaves no record behind; the one listed is the canceled operation.
  EXPECT_EQ(ops_->ListInstallations().size(), 1u);
}

}  // namespace
}  // namespace pluvo::runtime::install
