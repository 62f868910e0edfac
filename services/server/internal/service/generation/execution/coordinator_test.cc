/*
 * Exercises the coordinator from install and start through guarded task writes to close. The
 * lifecycle tests need only a fake runtime and empty dependencies, while the CoordinatorTest cases
 * run on every engine in kEngines with a real task store. Those cases often put entries straight
 * into the shared state under its mutex to imitate work in flight, call the coordinator, then read
 * the row back from the store. Calls whose names end in Locked are given the lock the test already
 * holds, and the test releases it before reading the result back.
 */
#include "services/server/internal/service/generation/execution/coordinator.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/generation/execution/coordinator_test_support.h"

namespace pluvo::service::generation::execution {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Gives the shared database fixture a suite name of its own, to which the engine parameters at the
// end are bound.
class CoordinatorTest : public testing::CoordinatorDatabaseTest {};

// An open error is handed over by Install, so the runtime is not started at all. A start error
// comes from the runtime itself and is remembered after one attempt.
TEST(CoordinatorLifecycleTest, AFailedStartOrOpenIsReturnedAgainWithoutCallingTheRuntime) {
  struct Case {
    const char* name;
    Error open_err;
    Error start_err;
    int starts;
  } cases[] = {
      {"open error", Errorf("plugin host did not open"), Error(), 0},
      {"start error", Error(), Errorf("runtime failed to start"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = std::make_shared<testing::FakeRuntime>();
    runtime->start_err = c.start_err;
    GenerationCoordinator coordinator(CoordinatorDependencies{});
    coordinator.Install(runtime, c.open_err);
    Error first = coordinator.Start(Context::Background());
    // An Error converts to true when it holds a failure, so this asserts that Start failed.
    ASSERT_TRUE(first);
    Error second = coordinator.Start(Context::Background());
    EXPECT_EQ(second.Message(), first.Message());
    EXPECT_EQ(coordinator.InitializationError().Message(), first.Message());
    // Counted after both Start calls: 1 in the start error case, not 2, proves the second answer
    // came from memory.
    EXPECT_EQ(runtime->starts.load(), c.starts);
  }
}

// The fake runtime keeps the resolver it was given, so the test can call it directly: "raw" goes
// in and "resolved" comes out, without any generation being run.
TEST(CoordinatorLifecycleTest, InstallHandsTheInputResolverToTheRuntime) {
  auto runtime = std::make_shared<testing::FakeRuntime>();
  GenerationCoordinator coordinator(CoordinatorDependencies{});
  coordinator.Install(
      runtime, Error(),
      [](const Context&, const generationengine::ModelRoute&, generationengine::Request request) {
        request.prompt = "resolved";
        return Result<generationengine::Request>(std::move(request));
      });
  ASSERT_TRUE(runtime->input_resolver);
  Result<generationengine::Request> resolved =
      runtime->input_resolver(Context::Background(), {}, {.prompt = "raw"});
  PLUVO_ASSERT_OK(resolved);
  EXPECT_EQ(resolved->prompt, "resolved");
}

// Install takes a null runtime without complaint; the missing runtime is reported by Start.
TEST(CoordinatorLifecycleTest, StartWithoutARuntimeFails) {
  GenerationCoordinator coordinator(CoordinatorDependencies{});
  coordinator.Install(nullptr, Error());
  EXPECT_EQ(coordinator.Start(Context::Background()).Message(),
            "generation plugins are not installed");
}

// Tries each source of work alone. The preparation and the busy flag are cleared again before the
// next step, so a leftover cannot account for the next true.
TEST_P(CoordinatorTest, WorkspaceIsBusyWhileAnyWorkIsInFlight) {
  auto [idle, err] = coordinator_->WorkspaceBusy(ctx_);
  PLUVO_ASSERT_OK(err);
  EXPECT_FALSE(idle);

  {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    // An empty reservation is enough, because its presence counts and not its fields.
    coordinator_->state().conversation_preparations["conv-1"]["prep-1"] = {};
  }
  EXPECT_TRUE(coordinator_->WorkspaceBusy(ctx_).first) << "a conversation being prepared";
  {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    coordinator_->state().conversation_preparations.clear();
  }

  runtime_->busy = true;
  EXPECT_TRUE(coordinator_->WorkspaceBusy(ctx_).first) << "the runtime is busy";
  runtime_->busy = false;

  // Written through the store and not the coordinator, so no table in memory knows of it and the
  // answer has to come from the database.
  PLUVO_ASSERT_OK(store_->Upsert(Running("t1")));
  EXPECT_TRUE(coordinator_->WorkspaceBusy(ctx_).first) << "an active task row";
}

// The fake catalog starts empty, so a route can at first only be rebuilt from the fields of the
// task. That needs an execution id among its params.
TEST_P(CoordinatorTest, TaskRouteSubstitutesForARouteThatLeftTheCatalog) {
  GenerationTaskRecord without_execution = Running("t1");
  // Removes the execution id, which leaves the task without a substitute route.
  without_execution.params.clear();
  EXPECT_FALSE(coordinator_->TaskRoute(without_execution));

  struct Case {
    const char* name;
    std::optional<bool> async_param;
    bool async;
  } cases[] = {{"missing", std::nullopt, true}, {"true", true, true}, {"false", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationTaskRecord task = Running("t1");
    task.family_id = "family";
    task.provider = "provider";
    if (c.async_param) {
      // The key is left out for nullopt, so "missing" tests an absent param: it counts as async,
      // and only an explicit false turns that off.
      task.params["_quorvel_plugin_async"] = json::Value(nlohmann::ordered_json(*c.async_param));
    }
    auto route = coordinator_->TaskRoute(task);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->id, "route");
    EXPECT_EQ(route->family_id, "family");
    EXPECT_EQ(route->kind, "image");
    EXPECT_EQ(route->provider, "provider");
    EXPECT_EQ(route->model, "model");
    EXPECT_EQ(route->async, c.async);
  }

  generationengine::ModelRoute listed;
  listed.id = "route";
  listed.label = "from the catalog";
  runtime_->routes["route"] = listed;
  // The same task got no route above; once the catalog lists its route id, the listed entry is
  // returned and the params no longer matter.
  EXPECT_EQ(coordinator_->TaskRoute(without_execution)->label, "from the catalog");
}

// Three writes are tried on a closing coordinator. One with the last flag false and one for a task
// without an execution id are refused; the one with the flag true and an execution id listed in
// sync_runs goes through.
TEST_P(CoordinatorTest, WritesAfterCloseOnlyFinishALiveSynchronousRun) {
  GenerationTaskRecord task = Running("t1");
  PLUVO_ASSERT_OK(coordinator_->CommitImported(ctx_, task));
  GenerationTaskRecord no_execution = Running("t2");
  no_execution.params.clear();
  PLUVO_ASSERT_OK(coordinator_->CommitImported(ctx_, no_execution));
  {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    // The run is known by its execution id, not its task id, so this entry covers t1 but not t2.
    coordinator_->state().sync_runs.insert(tasks::ExecutionID(task));
    coordinator_->state().jobs.Add();  // the synchronous run keeps Close waiting
  }
  auto [expired, cancel] = WithCancel(ctx_);
  cancel();
  // The counted job keeps this Close from draining, so it returns an error but leaves the
  // coordinator closing, which is the state the writes below need.
  ASSERT_TRUE(coordinator_->Close(expired));

  GenerationTaskRecord done = task;
  done.status = "completed";
  GenerationCoordinator::Lock lock(coordinator_->state().mu);
  // The run is alive, yet this write is refused because it does not pass the flag as the finishing
  // write of that run does.
  Result<bool> refused = coordinator_->WritePluginTaskLocked(lock, ctx_, true, false, done);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "生成服务正在关闭");

  no_execution.status = "completed";
  Result<bool> unowned = coordinator_->WritePluginTaskLocked(lock, ctx_, true, true, no_execution);
  ASSERT_FALSE(unowned.ok());
  EXPECT_EQ(unowned.error().Message(), "生成服务正在关闭");

  EXPECT_THAT(coordinator_->WritePluginTaskLocked(lock, ctx_, true, true, done),
              testsupport::IsOkAndHolds(true));
  // Balances the Add above, so that a later Close finds the count at zero.
  coordinator_->state().jobs.Done();
  lock.unlock();
  EXPECT_EQ(Stored("t1").status, "completed");
}

// An admission entry for a task blocks other writes to it, even one that carries the very record
// just committed.
TEST_P(CoordinatorTest, AWriteDuringAnAdmissionIsRefused) {
  GenerationTaskRecord task = Running("t1");
  PLUVO_ASSERT_OK(coordinator_->CommitImported(ctx_, task));
  {
    std::lock_guard<std::mutex> guard(coordinator_->state().mu);
    coordinator_->state().admissions["t1"] = {};
  }
  // The id is trimmed before the lookup, so " t1 " finds the entry stored under "t1".
  EXPECT_TRUE(coordinator_->AdmissionPending(" t1 "));
  GenerationCoordinator::Lock lock(coordinator_->state().mu);
  Result<bool> written = coordinator_->WritePluginTaskLocked(lock, ctx_, true, false, task);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(), "generation task changed during preparation");
  // Callers can tell this refusal by its error value and need not compare the text.
  EXPECT_TRUE(Is(written.error(), tasks::ErrTaskChangedDuringPreparation()));
}

// Views differ in the account they act for, not in their state: alice's commit stamps her id on
// the row, and bob's view may not write that row.
TEST_P(CoordinatorTest, AccountViewsShareStateAndRefuseAnotherAccountsRecord) {
  GenerationCoordinator alice = coordinator_->ForAccount("alice");
  GenerationCoordinator bob = coordinator_->ForAccount("bob");
  // The same address means one mutex and one set of tables, so work begun through one view is seen
  // by the other.
  EXPECT_EQ(&alice.state(), &bob.state());
  AddProject("p1", repository::projects::kStorageModeDocumentDB, "alice");
  GenerationTaskRecord task = Running("t1");
  task.project_id = "p1";
  PLUVO_ASSERT_OK(alice.CommitImported(ctx_, task));
  EXPECT_EQ(Stored("t1").owner_account_id, "alice");

  // The local record still has no owner, as Running leaves it empty. TaskContext is asked on the
  // unscoped coordinator and has to find the account from this field.
  task.owner_account_id = "alice";
  auto [task_ctx, owner] = coordinator_->TaskContext(ctx_, task);
  EXPECT_EQ(owner.account_id(), "alice");
  EXPECT_EQ(domain::AccountID(task_ctx), "alice");
  auto execution = domain::AccountGenerationExecutionFrom(task_ctx);
  ASSERT_TRUE(execution);
  EXPECT_EQ(execution->task_id, "t1");
  EXPECT_EQ(execution->execution_id, tasks::ExecutionID(task));
  EXPECT_EQ(execution->project_id, "p1");

  task.text = "bob's";
  // Locking through bob's state takes the same mutex that alice's view uses.
  GenerationCoordinator::Lock lock(bob.state().mu);
  EXPECT_FALSE(bob.WritePluginTaskLocked(lock, ctx_, true, false, task).ok());
  lock.unlock();
  EXPECT_EQ(Stored("t1").text, "");
}

// The caller's copy is out of date by the time it rewrites. Since only the prompt moved, the
// change is applied to the newer row, and both edits survive.
TEST_P(CoordinatorTest, RewriteReappliesAfterAChangeThatLeftTheOutputAlone) {
  GenerationTaskRecord read = Running("t1");
  PLUVO_ASSERT_OK(coordinator_->CommitImported(ctx_, read));
  // Reads the row back so that the comparison starts from what was stored, not from the record as
  // it was built.
  read = Stored("t1");
  GenerationTaskRecord moved = read;
  moved.prompt = "a cat, edited";  // not part of the output
  PLUVO_ASSERT_OK(store_->Upsert(moved));

  // The change is passed as a function, not as a finished record, so it can be applied again to a
  // newer row.
  auto change = [](GenerationTaskRecord t) {
    t.message = "half way";
    return t;
  };
  GenerationCoordinator::Lock lock(coordinator_->state().mu);
  auto rewrite = coordinator_->RewritePluginTaskLocked(lock, ctx_, false, change, read);
  lock.unlock();
  PLUVO_ASSERT_OK(rewrite);
  EXPECT_TRUE(rewrite->written);
  GenerationTaskRecord stored = Stored("t1");
  EXPECT_EQ(stored.message, "half way");
  EXPECT_EQ(stored.prompt, "a cat, edited");
}

// A foreign change of message or status is an error, because the caller's result was based on an
// older output. A cancellation is also a status change, but it is an expected end: the call
// succeeds, writes nothing and returns the cancelled row.
TEST_P(CoordinatorTest, RewriteStopsWhenTheOutputOrTheTaskChangedUnderneath) {
  struct Case {
    const char* name;
    std::function<void(GenerationTaskRecord&)> other;
    bool changed_error;
    bool written;
  } cases[] = {
      {"message", [](GenerationTaskRecord& t) { t.message = "other"; }, true, false},
      {"status", [](GenerationTaskRecord& t) { t.status = "queued"; }, true, false},
      {"cancelled", [](GenerationTaskRecord& t) { t.status = "cancelled"; }, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own row, t1 to t3, so one case's change cannot affect the next.
    const std::string id = "t" + std::to_string(++n);
    PLUVO_ASSERT_OK(coordinator_->CommitImported(ctx_, Running(id)));
    GenerationTaskRecord read = Stored(id);
    GenerationTaskRecord moved = read;
    c.other(moved);
    PLUVO_ASSERT_OK(store_->Upsert(moved));

    auto change = [](GenerationTaskRecord t) {
      t.text = "mine";
      return t;
    };
    GenerationCoordinator::Lock lock(coordinator_->state().mu);
    auto rewrite = coordinator_->RewritePluginTaskLocked(lock, ctx_, false, change, read);
    lock.unlock();
    if (c.changed_error) {
      ASSERT_FALSE(rewrite.ok());
      EXPECT_TRUE(Is(rewrite.error(), tasks::ErrTaskChangedDuringPreparation()));
    } else {
      PLUVO_ASSERT_OK(rewrite);
      EXPECT_FALSE(rewrite->written);
      EXPECT_EQ(rewrite->task.status, "cancelled");
    }
    // The text "mine" must not reach the row in any case, whether the call failed or just declined
    // to write.
    EXPECT_EQ(Stored(id).text, "");
  }
}

// Without a task id two calls must not share an id, while a given id is kept as it is.
TEST(QueuedResponseTest, AnEmptyTaskIdGetsAFreshGenerationId) {
  auto first = QueuedResponse("", "image");
  auto second = QueuedResponse("", "video");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first.id.rfind("generation-", 0), 0u) << first.id;
  EXPECT_NE(first.id, second.id);
  auto queued = QueuedResponse("t1", "image");
  EXPECT_EQ(queued.id, "t1");
  EXPECT_EQ(queued.role, "assistant");
  EXPECT_EQ(queued.status, "queued");
  EXPECT_EQ(queued.message, "生成请求已进入队列，等待可用执行名额。");
  EXPECT_TRUE(queued.assets.empty());
}

// The guard is asked with a project id, which comes from the task or, when that is blank, from the
// scope of its conversation.
TEST_P(CoordinatorTest, ProjectWriteGuardSeesTheProjectOfTheTaskOrItsConversation) {
  std::vector<std::string> asked;
  coordinator_->SetProjectWriteGuard([&](const Context&, std::string_view project) {
    asked.emplace_back(project);
    return project == "p1" ? Errorf("project is read-only") : Error();
  });
  // No row means no project to ask about, so an unknown task passes without the guard being
  // called.
  PLUVO_EXPECT_OK(coordinator_->RequireTaskWrite("no-such-task"));
  EXPECT_TRUE(asked.empty());

  AddProject("p1");
  PLUVO_ASSERT_OK(
      store_->UpsertConversation(ctx_, {.id = "c1", .scope_id = "project-p1", .kind = "image"}));
  GenerationTaskRecord task = Running("t1");
  task.conversation_id = "c1";
  task.project_id = "p1";
  PLUVO_ASSERT_OK(store_->Upsert(task));
  EXPECT_EQ(coordinator_->RequireTaskWrite("t1").Message(), "project is read-only");
  // The guard was asked once in total, with the bare id and not the scope id "project-p1".
  EXPECT_EQ(asked, std::vector<std::string>{"p1"});

  GenerationTaskRecord without_project = task;
  // A project id of blanks counts as none, so the lookup goes on to conversation c1, whose scope
  // "project-p1" gives "p1".
  without_project.project_id = " ";
  EXPECT_EQ(coordinator_->ProjectIDForTask(without_project), "p1");
  without_project.conversation_id = "missing";
  // With neither a project nor a stored conversation the answer is an empty id, not an error.
  EXPECT_EQ(coordinator_->ProjectIDForTask(without_project), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, CoordinatorTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
