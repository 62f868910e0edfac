/*
 * Drives the coordinator through the adapter against the real plug-in runtime, with task rows in
 * the fixture's database and executions in an in-memory store. Tests steer the fake plug-in by
 * touching named markers in its package, and read back what it received through Submissions(). The
 * fixture installs and starts the runtime before a test and releases the plug-in before closing
 * it. Later tests install a runtime that looks at the rows during a submission, or run two
 * coordinators in turn over the same stores to imitate a restart.
 */
#include "services/server/internal/service/generation/execution/runtime_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/tasks/testing/memory_store.h"
#include "services/server/internal/service/generation/execution/coordinator_test_support.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"

namespace pluvo::service::generation::execution {
namespace {

namespace fake = generationplugins::testing;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// The coordinator over the real runtime facade running the fake plug-in as a child process.
class RuntimeAdapterTest : public testing::CoordinatorDatabaseTest {
 protected:
  void SetUp() override {
    CoordinatorDatabaseTest::SetUp();
    // A skip or a fatal assertion leaves only the base SetUp, not this one, so without this check
    // the code below would go on with a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    Result<generationengine::Plugin> plugin = package_.Plugin();
    PLUVO_ASSERT_OK(plugin);
    auto runtime = generationplugins::Runtime::NewDurable(
        std::make_shared<generationengine::tasks::testing::MemoryStore>(), nullptr,
        std::chrono::milliseconds(10), {*plugin});
    PLUVO_ASSERT_OK(runtime);
    facade_ = std::move(runtime).value();
    // The resolver marks the prompt, so a test can tell from the text whether it ran: "a cat" on
    // fake.studio.image-sync becomes "resolved for fake.studio.image-sync: a cat".
    coordinator_->Install(std::make_shared<RuntimeAdapter>(facade_), Error(),
                          [](const Context&, const generationengine::ModelRoute& route,
                             generationengine::Request request) {
                            request.prompt = "resolved for " + route.id + ": " + request.prompt;
                            return Result<generationengine::Request>(std::move(request));
                          });
    PLUVO_ASSERT_OK(coordinator_->Start(ctx_));
  }
  void TearDown() override {
    // Released before Close, so that an execution the plug-in is still holding can end instead of
    // being closed on while it runs.
    package_.Touch("release");
    // Empty when SetUp returned early; the coordinator was then not started here and is not
    // closed.
    if (facade_) {
      PLUVO_EXPECT_OK(coordinator_->Close(ctx_));
    }
    CoordinatorDatabaseTest::TearDown();
  }

  // A running row in which only the route is replaced, so that what the coordinator answers about
  // it depends on the route alone.
  static GenerationTaskRecord OnRoute(const std::string& id, const std::string& route) {
    GenerationTaskRecord task = Running(id);
    task.route_id = route;
    return task;
  }

  fake::FakeStudioPackage package_;
  // Shared with the adapter inside the coordinator, which lets tests submit to the runtime or read
  // from it without going through the coordinator.
  std::shared_ptr<generationplugins::Runtime> facade_;
};

// Checks that the route and its async flag are looked up by the row's route id, once for a
// synchronous and once for an asynchronous route.
TEST_P(RuntimeAdapterTest, TaskRoutesComeFromThePluginRegistry) {
  EXPECT_TRUE(facade_->Started());
  struct Case {
    const char* route;
    bool async;
  } cases[] = {{fake::kFakeImageSync, false}, {fake::kFakeImageAsync, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    std::optional<generationengine::ModelRoute> route =
        coordinator_->TaskRoute(OnRoute("task-1", c.route));
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->id, c.route);
    EXPECT_EQ(route->async, c.async);
    EXPECT_EQ(coordinator_->AsyncTask(OnRoute("task-1", c.route)), c.async);
  }
  // The route is unknown to the registry and the row's parameters are emptied too; the answer has
  // to be no route at all rather than a made-up one.
  GenerationTaskRecord gone = OnRoute("task-2", "fake.studio.removed");
  gone.params.clear();
  EXPECT_FALSE(coordinator_->TaskRoute(gone).has_value());
}

// The execution is submitted straight to the facade and no task row is written for it, so the busy
// answer has to come from the runtime.
TEST_P(RuntimeAdapterTest, WorkspaceIsBusyWhileThePluginRunsAnExecution) {
  EXPECT_EQ(coordinator_->WorkspaceBusy(ctx_).first, false);

  generationengine::Request request{
      .kind = "image", .route_id = fake::kFakeImageAsync, .prompt = "a boat"};
  PLUVO_ASSERT_OK(facade_->Submit(ctx_, "exec-1", request));
  // Submit can return before the plug-in has started the work, hence the wait for "running" before
  // the workspace is asked.
  ASSERT_TRUE(testsupport::Eventually([&] {
    Result<generationengine::tasks::Task> task = facade_->Execution(ctx_, "exec-1");
    return task.ok() && task->status == "running";
  }));
  std::pair<bool, Error> busy = coordinator_->WorkspaceBusy(ctx_);
  PLUVO_EXPECT_OK(busy.second);
  EXPECT_TRUE(busy.first);

  // The fake keeps the execution running until this marker appears; afterwards the workspace has
  // to become idle, and an answer that carries an error does not count as idle.
  package_.Touch("release");
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::pair<bool, Error> answer = coordinator_->WorkspaceBusy(ctx_);
    return !answer.first && !answer.second;
  }));
  // Asynchronous factories are wrapped with the resolver by the plug-in host, not by the
  // runtime, so this bare plug-in receives the prompt as submitted.
  EXPECT_EQ(package_.Submissions(), std::vector<std::string>{"a boat"});
}

TEST_P(RuntimeAdapterTest, TheInputResolverGivenToInstallRunsBeforeASynchronousPlugin) {
  // The provider is fetched from the facade, not from the coordinator, which shows that the
  // resolver passed to Install travelled through the adapter into the runtime. The fake returns
  // the prompt it received as its text.
  Result<std::shared_ptr<generationengine::Provider>> provider =
      facade_->Provider(ctx_, fake::kFakeImageSync);
  PLUVO_ASSERT_OK(provider);
  Result<generationengine::Response> image = (*provider)->Generate(
      ctx_, {.kind = "image", .route_id = fake::kFakeImageSync, .prompt = "a cat"});
  PLUVO_ASSERT_OK(image);
  EXPECT_EQ(image->text, "resolved for fake.studio.image-sync: a cat");
}

// TearDown closes the coordinator a second time after this test and expects success, so a repeated
// Close has to be harmless.
TEST_P(RuntimeAdapterTest, CloseOfTheCoordinatorClosesTheRuntime) {
  PLUVO_ASSERT_OK(coordinator_->Close(ctx_));
  EXPECT_FALSE(facade_->Started());
}

// The runtime adapter with a look at the task rows at the moment the runtime is asked to
// submit, before the plug-in process can have seen anything.
class RowCheckingRuntime final : public RuntimeAdapter {
 public:
  RowCheckingRuntime(std::shared_ptr<generationplugins::Runtime> runtime,
                     std::shared_ptr<tasks::Service> store)
      : RuntimeAdapter(std::move(runtime)), store_(std::move(store)) {}
  Result<generationengine::tasks::Task> Submit(const Context& ctx, const std::string& execution_id,
                                               const generationengine::Request& request) override {
    // The runtime is given only the execution id, so the row is found by comparing the id stored
    // in each row. A failed listing records nothing, which makes the test's comparison fail rather
    // than pass unnoticed.
    auto listed = store_->List();
    if (listed.ok()) {
      for (const GenerationTaskRecord& task : *listed) {
        if (tasks::ExecutionID(task) == execution_id) rows_at_submit.push_back(task.status);
      }
    }
    return RuntimeAdapter::Submit(ctx, execution_id, request);
  }
  // Filled on the thread that calls the coordinator's Submit, which waits for the runtime's answer
  // on an asynchronous route, so the test reads it without a lock after Submit has returned.
  std::vector<std::string> rows_at_submit;

 private:
  std::shared_ptr<tasks::Service> store_;
};

// The message is what the task row is built from; BoatRequest is what travels to the plug-in. Both
// name the same route and prompt.
domain::generationrecords::GenerationMessageRequest BoatMessage() {
  domain::generationrecords::GenerationMessageRequest message;
  message.kind = "image";
  message.route_id = fake::kFakeImageAsync;
  message.prompt = "a boat";
  return message;
}

generationengine::Request BoatRequest() {
  return {.kind = "image", .route_id = fake::kFakeImageAsync, .prompt = "a boat"};
}

// Covers the order that makes recovery possible: were the row written after the submission, a stop
// in between would leave an execution that no task names.
TEST_P(RuntimeAdapterTest, TheQueuedRowIsWrittenBeforeThePluginReceivesTheSubmission) {
  auto checking = std::make_shared<RowCheckingRuntime>(facade_, store_);
  // Takes the place of the fixture's adapter but wraps the same facade, so TearDown still closes
  // the runtime that SetUp made.
  coordinator_->Install(checking, Error());
  PLUVO_ASSERT_OK(coordinator_->Start(ctx_));
  // Touched before the submission, so the plug-in takes it without answering and the stored row
  // can still be seen as "queued" afterwards.
  package_.Touch("stall-submit");
  std::optional<generationengine::ModelRoute> route = facade_->FindRoute(fake::kFakeImageAsync);
  ASSERT_TRUE(route);

  auto answer = coordinator_->Submit(ctx_, "", BoatMessage(), *route, BoatRequest());
  PLUVO_ASSERT_OK(answer);
  ASSERT_TRUE(testsupport::Eventually([&] { return package_.Submissions().size() == 1; }));
  // Exactly one "queued" entry proves two things: the row already named this execution when the
  // runtime was asked, and the runtime was asked once.
  EXPECT_EQ(checking->rows_at_submit, std::vector<std::string>{"queued"});
  GenerationTaskRecord stored = Stored(answer->id);
  EXPECT_EQ(stored.status, "queued");
  Result<generationengine::tasks::Task> execution =
      facade_->Execution(ctx_, tasks::ExecutionID(stored));
  PLUVO_ASSERT_OK(execution);
  EXPECT_EQ(execution->ref.route_id, fake::kFakeImageAsync);
  package_.Touch("release-stall");
}

TEST_P(RuntimeAdapterTest, ARetryOfAnUncertainSubmissionNeverReachesThePluginAgain) {
  // A runtime over a store that outlives it, stopped while the plug-in holds a submission
  // without a receipt: after the restart the execution is uncertain and keeps its slot.
  auto executions = std::make_shared<generationengine::tasks::testing::MemoryStore>();
  Result<generationengine::Plugin> plugin = package_.Plugin();
  PLUVO_ASSERT_OK(plugin);
  auto first = generationplugins::Runtime::NewDurable(executions, nullptr,
                                                      std::chrono::milliseconds(10), {*plugin});
  PLUVO_ASSERT_OK(first);
  std::shared_ptr<generationplugins::Runtime> stopped = std::move(first).value();
  // A coordinator of its own over the fixture's task store; with the execution store above it
  // stands for the part that survives the restart.
  GenerationCoordinator before({.store = store_});
  before.Install(std::make_shared<RuntimeAdapter>(stopped), Error());
  PLUVO_ASSERT_OK(before.Start(ctx_));
  package_.Touch("stall-submit");
  std::optional<generationengine::ModelRoute> route = stopped->FindRoute(fake::kFakeImageAsync);
  ASSERT_TRUE(route);
  auto answer = before.Submit(ctx_, "", BoatMessage(), *route, BoatRequest());
  PLUVO_ASSERT_OK(answer);
  ASSERT_TRUE(testsupport::Eventually([&] { return package_.Submissions().size() == 1; }));
  // Closed while the submission is still stalled, so no receipt reaches the execution store.
  PLUVO_ASSERT_OK(before.Close(ctx_));

  // Built over the same execution store, so the second runtime finds the unfinished execution and
  // has to decide what became of it.
  auto second = generationplugins::Runtime::NewDurable(executions, nullptr,
                                                       std::chrono::milliseconds(10), {*plugin});
  PLUVO_ASSERT_OK(second);
  std::shared_ptr<generationplugins::Runtime> restarted = std::move(second).value();
  GenerationCoordinator after({.store = store_});
  after.Install(std::make_shared<RuntimeAdapter>(restarted), Error());
  PLUVO_ASSERT_OK(after.Start(ctx_));
  const std::string execution_id = tasks::ExecutionID(Stored(answer->id));
  Result<generationengine::tasks::Task> uncertain = restarted->Execution(ctx_, execution_id);
  PLUVO_ASSERT_OK(uncertain);
  EXPECT_EQ(uncertain->status, "unknown");
  EXPECT_TRUE(uncertain->slot_held);

  // The stall is lifted before the retry, so the plug-in could take a second submission; that it
  // still lists one shows that the coordinator held the retry back.
  package_.Touch("release-stall");
  auto retried = after.Submit(ctx_, answer->id, BoatMessage(), *route, BoatRequest());
  ASSERT_FALSE(retried.ok());
  // The refusal comes from the retry check: "unknown" by itself counts as a settled status, but
  // the slot is still held.
  EXPECT_EQ(retried.error().Message(),
            "原执行尚未确认结束，请继续查询；不确定提交需先确认远端已结束");
  EXPECT_EQ(package_.Submissions(), std::vector<std::string>{"a boat"});
  // A refused retry must leave the row on its old execution id, otherwise the uncertain execution
  // could no longer be found from the task.
  EXPECT_EQ(tasks::ExecutionID(Stored(answer->id)), execution_id);
  PLUVO_ASSERT_OK(after.Close(ctx_));
}

// Runs the whole suite once for each database engine in kEngines, with EngineName supplying the
// suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Engines, RuntimeAdapterTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
