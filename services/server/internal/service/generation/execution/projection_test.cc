/*
 * Checks how projection turns a runtime execution into a task row, against a real store and a fake
 * runtime. Tests seed a running row with a matching execution, alter the execution or the runtime
 * under the runtime's lock, call the coordinator and read the row back. An unchanged updated_at or
 * attempt count shows that nothing was written. Further tests cover confirming a remote end,
 * interrupted synchronous runs, the view of cancelled tasks, and runs whose lease another instance
 * holds. Each test runs once per database engine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/execution/coordinator_test_support.h"
#include "services/server/internal/service/generation/execution/reserved_params.h"

namespace pluvo::service::generation::execution {
namespace {

namespace dg = domain::generationrecords;
namespace gt = generationengine::tasks;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// The id matches the route that Seed puts on its executions. The flag picks the branch under test:
// true leads to the runtime's execution, false to the handling of synchronous runs.
generationengine::ModelRoute ProjectedRoute(bool async) {
  generationengine::ModelRoute route;
  route.id = "route";
  route.family_id = "family";
  route.kind = "image";
  route.provider = "provider";
  route.model = "model";
  route.async = async;
  return route;
}

// Keeps the row in the store and the execution in the fake runtime, linked by the execution id in
// the row. The helpers change the runtime's side under its own lock; the row's side changes
// through the store or the coordinator.
class ProjectionTest : public testing::CoordinatorDatabaseTest {
 protected:
  void SetUp() override {
    CoordinatorDatabaseTest::SetUp();
    // The base set-up can skip or fail, and then nothing after it may count on the fixture being
    // built.
    if (IsSkipped() || HasFatalFailure()) return;
    SetRoute(ProjectedRoute(true));
  }
  void SetRoute(const generationengine::ModelRoute& route) {
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->routes[route.id] = route;
  }
  void DropRoute(const std::string& id) {
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->routes.erase(id);
  }
  // A stored running task and its execution in the runtime.
  GenerationTaskRecord Seed(const std::string& id, gt::Task execution) {
    GenerationTaskRecord task = Running(id);
    PLUVO_EXPECT_OK(store_->Upsert(task));
    // Id, route and plug-in are set here whatever the caller passed, so only the other fields,
    // such as the status, come from the argument. A test that wants another plug-in has to set it
    // afterwards through SetExecution.
    execution.id = tasks::ExecutionID(task);
    execution.ref.route_id = "route";
    execution.ref.plugin_id = "plugin";
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->executions[execution.id] = execution;
    // The row is returned as stored, so that its updated_at can be compared after a projection.
    return Stored(id);
  }
  void SetExecution(const GenerationTaskRecord& task, const std::function<void(gt::Task&)>& f) {
    // The callback runs with the runtime's lock held, so it must not call anything that takes that
    // lock. An execution that does not exist yet is created empty by the map access.
    std::lock_guard<std::mutex> lock(runtime_->mu);
    f(runtime_->executions[tasks::ExecutionID(task)]);
  }
  size_t Attempts(const std::string& id) {
    auto attempts = store_->ListAttempts(id, 100);
    PLUVO_EXPECT_OK(attempts);
    // A failed read is reported as a test failure and then counts as zero attempts.
    return attempts.ok() ? attempts->size() : 0;
  }
};

// Carries metadata only. The billing status and the generation status together choose the message
// of a running task, so both are always set.
generationengine::Response BillingResult(const std::string& billing, const std::string& status) {
  generationengine::Response result;
  result.metadata["billing_status"] = nlohmann::ordered_json(billing);
  result.metadata["generation_status"] = nlohmann::ordered_json(status);
  return result;
}

// Each case changes one execution and expects the row that a single projection makes of it. The
// stored row starts out running, so a case such as "queued" also shows that the status follows the
// execution.
TEST_P(ProjectionTest, ExecutionStatusesBecomeTaskStatusesMessagesAndCodes) {
  const std::string kRunning = "任务已提交，正在查询结果。";
  const struct {
    std::string name;
    std::function<void(gt::Task&)> execution;
    std::string status;
    std::string message;
    std::string error_code;
    std::string error;
  } cases[] = {
      {"queued", [](gt::Task& e) { e.status = "queued"; }, "queued",
       "任务已排队，等待可用执行名额。", "", ""},
      {"submitting", [](gt::Task& e) { e.status = "submitting"; }, "submitting",
       "正在提交生成任务，请勿重复生成。", "", ""},
      {"running", [](gt::Task& e) { e.status = "running"; }, "running", kRunning, "", ""},
      {"running, provider not reachable",
       [](gt::Task& e) {
         e.status = "running";
         e.issue = "poll_unavailable";
       },
       "running", "供应商暂时无法查询，将继续重试；请检查网络及账号状态，勿重复生成。", "", ""},
      {"video made, usage awaited",
       [](gt::Task& e) {
         // The execution still counts as running although the video exists, because its usage is
         // not settled. Only the message tells the two apart.
         e.status = "running";
         e.result = BillingResult("awaiting_usage", "completed");
       },
       "running", "视频已生成，费用待确认。", "", ""},
      {"reconciling while the provider is not reachable",
       [](gt::Task& e) {
         // Both notices apply, and the expected message joins them with a space: first the billing
         // state, then the failed query.
         e.status = "running";
         e.issue = "poll_unavailable";
         e.result = BillingResult("needs_reconciliation", "running");
       },
       "running", "费用核对中，正在确认生成状态。 查询暂不可用，将自动重试。", "", ""},
      {"other billing state",
       [](gt::Task& e) {
         // A billing status without a notice of its own falls back to the plain running message,
         // even though the generation is completed.
         e.status = "running";
         e.result = BillingResult("settled", "completed");
       },
       "running", kRunning, "", ""},
      {"failed without a failure", [](gt::Task& e) { e.status = "failed"; }, "failed",
       "生成请求失败。", "", "生成失败，请检查账号和参数后显式重试"},
      {"canceled", [](gt::Task& e) { e.status = "canceled"; }, "cancelled",
       "已取消本地任务；供应商未确认远端取消，将继续检查远端是否结束。", "", ""},
      {"unknown",
       [](gt::Task& e) {
         // An uncertain submission becomes a failed task, with a code and an error that ask the
         // user to check the remote side before retrying.
         e.status = "unknown";
         e.slot_held = true;
       },
       "failed", "生成请求失败。", "plugin_submission_unknown",
       "提交结果不确定，请先核对远端任务；确认远端已结束后才能重试"},
      {"running of a removed plug-in holding its slot",
       [](gt::Task& e) {
         // A held slot means the remote task may still be going. With the plug-in gone nothing can
         // query it, so the running execution ends as failed with the code that calls for
         // confirmation.
         e.status = "running";
         e.slot_held = true;
         e.ref.plugin_id = "gone";
       },
       "failed",
       "原任务对应的插件已移除，已停止提交和查询；原回执及已保存结果保留。 "
       "请核实远端任务后确认结束。",
       "plugin_submission_unknown", ""},
      {"failed of a removed plug-in",
       [](gt::Task& e) {
         // Here no slot is held, so there is no remote end to confirm, and the code only says that
         // the route is unavailable.
         e.status = "failed";
         e.ref.plugin_id = "gone";
       },
       "failed", "原任务对应的插件已移除，已停止提交和查询；原回执及已保存结果保留。",
       "plugin_route_unavailable", ""},
      {"queued of a removed plug-in",
       [](gt::Task& e) {
         // Still waiting, so the status stays queued and no code is set; only the message tells
         // that the plug-in is gone.
         e.status = "queued";
         e.ref.plugin_id = "gone";
       },
       "queued", "原任务对应的插件已移除，已停止提交和查询；原回执及已保存结果保留。", "", ""},
  };
  {
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->removed_plugins.insert("gone");
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "task-" + std::to_string(++n);
    GenerationTaskRecord task = Seed(id, {});
    // The case is applied after Seed, which would otherwise overwrite its plug-in id.
    SetExecution(task, [&](gt::Task& e) {
      c.execution(e);
      e.ref.provider_task_id = "remote-" + id;
    });
    coordinator_->ProjectTask(ctx_, id);
    GenerationTaskRecord got = Stored(id);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.error_code, c.error_code);
    // An empty expected error means that the case makes no claim about the field.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error, c.error);
    }
    EXPECT_EQ(got.provider_task_id, "remote-" + id);
    // One projection that changed the row leaves exactly one attempt, whatever the status.
    EXPECT_EQ(Attempts(id), 1u);
  }
}

TEST_P(ProjectionTest, AnUnchangedExecutionWritesNothingAndRecordsNoAttempt) {
  GenerationTaskRecord task = Seed("task-1", {.status = "running"});
  coordinator_->ProjectTask(ctx_, "task-1");
  GenerationTaskRecord first = Stored("task-1");
  EXPECT_EQ(first.message, "任务已提交，正在查询结果。");
  ASSERT_EQ(Attempts("task-1"), 1u);

  coordinator_->ProjectTask(ctx_, "task-1");
  // The same updated_at shows that the second projection did not write at all, not merely that it
  // wrote equal values.
  EXPECT_EQ(Stored("task-1").updated_at, first.updated_at);
  EXPECT_EQ(Attempts("task-1"), 1u);

  // The provider stops answering, then answers again: each change is one write.
  SetExecution(task, [](gt::Task& e) { e.issue = "poll_unavailable"; });
  coordinator_->ProjectTask(ctx_, "task-1");
  EXPECT_EQ(Stored("task-1").message,
            "供应商暂时无法查询，将继续重试；请检查网络及账号状态，勿重复生成。");
  SetExecution(task, [](gt::Task& e) { e.issue.clear(); });
  coordinator_->ProjectTask(ctx_, "task-1");
  EXPECT_EQ(Stored("task-1").message, "任务已提交，正在查询结果。");
  // Four projections ran, but only three changed the row: the first report, the provider going
  // silent and its return. The repeated one in between adds nothing.
  EXPECT_EQ(Attempts("task-1"), 3u);
}

// Walks one task through the whole cycle: submitted, uncertain, retry refused, end confirmed,
// retry accepted.
TEST_P(ProjectionTest, AnUncertainSubmissionIsRetriedOnlyAfterTheUserConfirmsItsEnd) {
  dg::GenerationMessageRequest message;
  message.kind = "image";
  message.route_id = "route";
  message.prompt = "a cat";
  const generationengine::Request request{.kind = "image", .route_id = "route", .prompt = "a cat"};
  auto queued = coordinator_->Submit(ctx_, "", message, ProjectedRoute(true), request);
  PLUVO_ASSERT_OK(queued);
  const std::string id = queued->id;
  GenerationTaskRecord task = Stored(id);
  // Kept to show at the end that the retry got an execution of its own.
  const std::string first_execution = tasks::ExecutionID(task);
  SetExecution(task, [](gt::Task& e) {
    e.status = "unknown";
    e.slot_held = true;
  });

  coordinator_->ProjectTask(ctx_, id);
  task = Stored(id);
  EXPECT_EQ(task.status, "failed");
  EXPECT_EQ(task.error_code, "plugin_submission_unknown");
  EXPECT_EQ(task.error, "提交结果不确定，请先核对远端任务；确认远端已结束后才能重试");
  // A retry at this point could generate the same image twice, so it must be refused until the end
  // is confirmed.
  EXPECT_FALSE(coordinator_->Submit(ctx_, id, message, ProjectedRoute(true), request).ok());

  // The blanks around the id check that it is trimmed before it is looked up.
  PLUVO_ASSERT_OK(coordinator_->ConfirmPluginRemoteEnded(ctx_, " " + id + " "));
  task = Stored(id);
  EXPECT_EQ(task.message, "已确认远端任务结束，可重新发起生成。");
  EXPECT_EQ(task.error_code, "");
  EXPECT_EQ(task.error, "");

  auto retried = coordinator_->Submit(ctx_, id, message, ProjectedRoute(true), request);
  PLUVO_ASSERT_OK(retried);
  EXPECT_EQ(retried->id, id);
  task = Stored(id);
  EXPECT_EQ(task.status, "queued");
  // The task id stays the same while the execution id changes. Projection looks executions up by
  // that id, so a late report on the first one cannot be taken for the retry's.
  EXPECT_NE(tasks::ExecutionID(task), first_execution);
  EXPECT_FALSE(tasks::ExecutionID(task).empty());
}

// Each refusal comes from a different step: the route is not asynchronous, the row does not exist,
// or the task is still being queued. The exact messages show which step refused.
TEST_P(ProjectionTest, ConfirmationRefusals) {
  SetRoute([] {
    auto route = ProjectedRoute(false);
    route.id = "sync-route";
    return route;
  }());
  GenerationTaskRecord sync = Running("task-sync");
  sync.route_id = "sync-route";
  PLUVO_ASSERT_OK(store_->Upsert(sync));
  EXPECT_EQ(coordinator_->ConfirmPluginRemoteEnded(ctx_, "task-sync").Message(),
            "任务没有可确认的插件执行");
  EXPECT_EQ(coordinator_->ConfirmPluginRemoteEnded(ctx_, "task-none").Message(), "任务不存在");
  Seed("task-admitting", {.status = "unknown"});
  {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    // The made-up entry stands for a submission in progress. The task has a row and an execution,
    // so the admission is the only reason left to refuse.
    coordinator_->state().admissions["task-admitting"] = PluginAdmission{};
  }
  EXPECT_EQ(coordinator_->ConfirmPluginRemoteEnded(ctx_, "task-admitting").Message(),
            "入队操作尚未结束，暂不能确认远端状态");
  std::lock_guard<std::mutex> lock(coordinator_->state().mu);
  // No real submission stands behind the entry, so the test has to remove it itself.
  coordinator_->state().admissions.clear();
}

// A missing execution fails its task only where the runtime can know it: never while the
// runtime is absent or not started, or before the route's plug-in is registered.
TEST_P(ProjectionTest, AMissingExecutionFailsItsTaskOnlyWhenTheRuntimeCanTell) {
  // Seeds a running row without any execution in the runtime. The code "kept" would be lost if a
  // projection settled the task.
  const auto seed_lost = [&](const std::string& id) {
    GenerationTaskRecord task = Running(id);
    task.error_code = "kept";
    PLUVO_EXPECT_OK(store_->Upsert(task));
  };
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> restore;
  } cases[] = {
      {"runtime absent", [&] { coordinator_->Install(nullptr, Error()); },
       [&] { coordinator_->Install(runtime_, Error()); }},
      {"runtime not started", [&] { runtime_->readable = false; },
       [&] { runtime_->readable = true; }},
      {"plug-in not registered", [&] { DropRoute("route"); },
       [&] { SetRoute(ProjectedRoute(true)); }},
  };
  // Each case gets its own row, so a write in one cannot hide in the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "task-" + std::to_string(++n);
    seed_lost(id);
    c.arrange();
    coordinator_->ProjectTask(ctx_, id);
    // Restored before the checks, so the next case starts from a running runtime that knows the
    // route.
    c.restore();
    GenerationTaskRecord got = Stored(id);
    EXPECT_EQ(got.status, "running");
    EXPECT_EQ(got.error_code, "kept");
  }

  // Nor does an execution of a plug-in the runtime does not know before it started.
  GenerationTaskRecord early = Seed("task-early", {.status = "running"});
  SetExecution(early, [](gt::Task& e) { e.ref.plugin_id = "not-yet"; });
  {
    std::lock_guard<std::mutex> lock(runtime_->mu);
    // Listing the plug-in as removed is how the fake is made to say it does not know it. What
    // keeps the row unchanged is that the runtime has not started.
    runtime_->removed_plugins.insert("not-yet");
  }
  runtime_->readable = false;
  coordinator_->ProjectTask(ctx_, "task-early");
  runtime_->readable = true;
  EXPECT_EQ(Stored("task-early").updated_at, early.updated_at);

  seed_lost("task-lost");
  // The seed is the same as in the cases above, but the runtime is now present, started and holds
  // the route, so the missing execution counts as lost.
  coordinator_->ProjectTask(ctx_, "task-lost");
  GenerationTaskRecord lost = Stored("task-lost");
  EXPECT_EQ(lost.status, "failed");
  EXPECT_EQ(lost.error_code, "plugin_execution_missing");
  EXPECT_EQ(lost.error, "插件执行记录缺失，已停止自动提交，请在供应商处核对后重新发起生成");
  // The coordinator concluded this failure itself; no execution reported it, so no attempt is
  // recorded.
  EXPECT_EQ(Attempts("task-lost"), 0u);
}

// Both kinds of row are marked with a notice and a code but stay running. The second projection
// finds the code and must not write again.
TEST_P(ProjectionTest, TasksWithoutAReadableExecutionAreMarkedOnce) {
  const struct {
    std::string name;
    std::function<GenerationTaskRecord()> task;
    std::string status;
    std::string error_code;
    std::string message;
  } cases[] = {
      {"route left the catalog",
       [] {
         GenerationTaskRecord task = Running("task-route");
         // The params are cleared as well, so this row also lacks an execution id. That the
         // route's code is expected shows that the route is checked first.
         task.route_id = "retired";
         task.params.clear();
         return task;
       },
       "running", "plugin_route_unavailable",
       "原任务对应的插件或模型当前不可用，已保留原回执与结果，请核对供应商；不会自动重新生成。"},
      {"asynchronous task from before executions",
       [] {
         GenerationTaskRecord task = Running("task-legacy");
         // Clearing the params removes the execution id while the route is still known and
         // asynchronous, which leaves the missing id as the only reason for the notice.
         task.params.clear();
         return task;
       },
       "running", "plugin_legacy_execution",
       "旧任务缺少插件恢复回执，已停止自动查询和重提，请在供应商处核对原任务。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationTaskRecord task = c.task();
    PLUVO_ASSERT_OK(store_->Upsert(task));
    coordinator_->ProjectTask(ctx_, task.id);
    GenerationTaskRecord marked = Stored(task.id);
    EXPECT_EQ(marked.status, c.status);
    EXPECT_EQ(marked.error_code, c.error_code);
    EXPECT_EQ(marked.message, c.message);
    coordinator_->ProjectTask(ctx_, task.id);
    // An unchanged updated_at proves that the mark is written once, not on each poll.
    EXPECT_EQ(Stored(task.id).updated_at, marked.updated_at);
  }
}

// Three synchronous rows are running in the store, but only one has a live run in this process.
// The other two must be settled as interrupted, and the text task must keep what it had received.
TEST_P(ProjectionTest, ASynchronousTaskFoundAfterARestartIsInterrupted) {
  auto sync_route = ProjectedRoute(false);
  auto text_route = ProjectedRoute(false);
  text_route.id = "text-route";
  text_route.kind = "text";
  // Replaces the asynchronous route from SetUp, as both have the same id.
  SetRoute(sync_route);
  SetRoute(text_route);
  GenerationTaskRecord image = Running("task-image");
  PLUVO_ASSERT_OK(store_->Upsert(image));
  GenerationTaskRecord text = Running("task-text");
  text.kind = "text";
  text.route_id = "text-route";
  text.text = "half a poem";
  PLUVO_ASSERT_OK(store_->Upsert(text));
  GenerationTaskRecord alive = Running("task-alive");
  PLUVO_ASSERT_OK(store_->Upsert(alive));
  {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    // This entry is all that sets the live task apart from the image task, whose row is built the
    // same way.
    coordinator_->state().sync_runs.insert(tasks::ExecutionID(alive));
  }

  for (const char* id : {"task-image", "task-text", "task-alive"}) {
    coordinator_->ProjectTask(ctx_, id);
  }
  GenerationTaskRecord got = Stored("task-image");
  EXPECT_EQ(got.status, "failed");
  EXPECT_EQ(got.error_code, "plugin_sync_interrupted");
  EXPECT_EQ(got.error, "生成进程已中断，且没有保存到可恢复的结果；请核对供应商后再显式重试");
  got = Stored("task-text");
  EXPECT_EQ(got.status, "failed");
  // The partial text survives the failure, and the message below says so instead of giving the
  // general failure notice.
  EXPECT_EQ(got.text, "half a poem");
  EXPECT_EQ(got.message, "文本生成已中断，已保留收到的内容；不会自动重新生成。");
  EXPECT_EQ(Stored("task-alive").status, "running");
  std::lock_guard<std::mutex> lock(coordinator_->state().mu);
  // No real run would ever take this entry out again, so the test clears it.
  coordinator_->state().sync_runs.clear();
}

// The notice depends on what the execution says about its slot and plug-in, not only on the
// cancelled row. The view is checked directly, without a projection that writes.
TEST_P(ProjectionTest, CancelledTasksShowWhetherTheProviderMayStillHoldTheWork) {
  {
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->removed_plugins.insert("gone");
  }
  const struct {
    std::string name;
    std::function<void(gt::Task&)> execution;
    std::string message;
    std::string error_code;
  } cases[] = {
      {"slot given back",
       [](gt::Task& e) {
         e.status = "canceled";
         e.slot_held = false;
       },
       "已取消本地任务，远端已结束或尚未提交。", ""},
      {"removed plug-in still holding its slot",
       [](gt::Task& e) {
         e.status = "canceled";
         e.slot_held = true;
         e.ref.plugin_id = "gone";
       },
       "已取消本地任务；原插件已移除，已停止远端查询。请核实远端任务后确认结束。",
       "plugin_submission_unknown"},
      {"still running", [](gt::Task& e) { e.status = "running"; }, "as stored", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationTaskRecord task = Seed("task-c" + std::to_string(++n), {});
    SetExecution(task, c.execution);
    // Only the local copy becomes cancelled. The stored row still says running, which does not
    // matter here because the view is built from the task passed in.
    task.status = "cancelled";
    task.message = "as stored";
    GenerationTaskRecord view = coordinator_->ProjectCancellation(task);
    EXPECT_EQ(view.message, c.message);
    EXPECT_EQ(view.error_code, c.error_code);
  }
  // Without params there is no execution id, so the view can only say that the remote state must
  // be checked with the provider.
  GenerationTaskRecord legacy = Running("task-legacy");
  legacy.params.clear();
  legacy.status = "cancelled";
  EXPECT_EQ(coordinator_->ProjectCancellation(legacy).message,
            "已取消本地记录；旧任务的远端状态需在供应商处核实。");
  // With this code the task is known never to have been sent, so the stored message must come
  // through unchanged, here by way of the list that goes to clients.
  legacy.error_code = std::string(kErrorCodePluginNotSubmitted);
  legacy.message = "never sent";
  EXPECT_EQ(coordinator_->TasksForClient({legacy}).at(0).message, "never sent");
}

// Repeats the fixture with a lease service, as if other instances shared the database. The base
// fixture asks for its collaborators during set-up, after the members are built, so the leases
// already exist by then.
class SharedProjectionTest : public ProjectionTest {
 protected:
  CoordinatorDependencies Collaborators() override { return {.sync_run_leases = leases_}; }
  std::shared_ptr<testing::FakeSyncRunLeases> leases_ =
      std::make_shared<testing::FakeSyncRunLeases>();
};

// Beside other instances, a synchronous task this one does not run is settled as interrupted
// only when no instance holds its run: a run held elsewhere, or whose lease cannot be read,
// is left running and cannot be deleted.
TEST_P(SharedProjectionTest, ASynchronousRunHeldByAnotherInstanceIsLeftToIt) {
  SetRoute(ProjectedRoute(false));
  const struct {
    std::string id;
    bool elsewhere, unreadable;
    std::string status;
  } cases[] = {
      {"task-gone", false, false, "failed"},
      {"task-elsewhere", true, false, "running"},
      {"task-unreadable", false, true, "running"},
  };
  for (const auto& c : cases) {
    GenerationTaskRecord task = Running(c.id);
    PLUVO_ASSERT_OK(store_->Upsert(task));
    // The key has to be spelled exactly as the coordinator spells it; otherwise the fake would
    // treat the run as free and the two held cases would fail.
    const std::string key = "sync-run:" + tasks::ExecutionID(task);
    std::lock_guard lock(leases_->mu);
    if (c.elsewhere) leases_->elsewhere.insert(key);
    if (c.unreadable) leases_->unreadable.insert(key);
  }
  // The leases are arranged for all three tasks before the first projection runs.
  for (const auto& c : cases) coordinator_->ProjectTask(ctx_, c.id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    GenerationTaskRecord got = Stored(c.id);
    EXPECT_EQ(got.status, c.status);
    std::lock_guard lock(coordinator_->state().mu);
    // Only the settled task may pass this check. For the other two the run may still be alive
    // elsewhere, so they must be refused.
    EXPECT_EQ(coordinator_->RequirePluginLocalExecutionSettled(got).ok(), c.status == "failed");
  }
  // The claim that found the run gone gives the lease back at once.
  const std::string gone = "sync-run:" + tasks::ExecutionID(Stored("task-gone"));
  std::lock_guard lock(leases_->mu);
  EXPECT_THAT(leases_->claimed, ::testing::Contains(gone));
  // As many releases as claims means that no lease stays behind, which would make a finished run
  // look alive to other instances.
  EXPECT_EQ(leases_->claimed.size(), leases_->released.size());
}

// The suites are parameterized by engine, so each test runs against every engine in the list and
// carries its name.
INSTANTIATE_TEST_SUITE_P(Engines, ProjectionTest, kEngines, EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, SharedProjectionTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
