#include "services/server/internal/service/generation/execution/runtime_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generation/tasks/testing/memory_store.h"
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
    if (IsSkipped() || HasFatalFailure()) return;
    Result<pluvo::generation::Plugin> plugin = package_.Plugin();
    PLUVO_ASSERT_OK(plugin);
    auto runtime = generationplugins::Runtime::NewDurable(
        std::make_shared<pluvo::generation::tasks::testing::MemoryStore>(), nullptr,
        std::chrono::milliseconds(10), {*plugin});
    PLUVO_ASSERT_OK(runtime);
    facade_ = std::move(runtime).value();
    coordinator_->Install(std::make_shared<RuntimeAdapter>(facade_), Error(),
                          [](const Context&, const pluvo::generation::ModelRoute& route,
                             pluvo::generation::Request request) {
                            request.prompt = "resolved for " + route.id + ": " + request.prompt;
                            return Result<pluvo::generation::Request>(std::move(request));
                          });
    PLUVO_ASSERT_OK(coordinator_->Start(ctx_));
  }
  void TearDown() override {
    package_.Touch("release");
    if (facade_) {
      PLUVO_EXPECT_OK(coordinator_->Close(ctx_));
    }
    CoordinatorDatabaseTest::TearDown();
  }

  static GenerationTaskRecord OnRoute(const std::string& id, const std::string& route) {
    GenerationTaskRecord task = Running(id);
    task.route_id = route;
    return task;
  }

  fake::FakeStudioPackage package_;
  std::shared_ptr<generationplugins::Runtime> facade_;
};

TEST_P(RuntimeAdapterTest, TaskRoutesComeFromThePluginRegistry) {
  EXPECT_TRUE(facade_->Started());
  struct Case {
    const char* route;
    bool async;
  } cases[] = {{fake::kFakeImageSync, false}, {fake::kFakeImageAsync, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    std::optional<pluvo::generation::ModelRoute> route =
        coordinator_->TaskRoute(OnRoute("task-1", c.route));
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->id, c.route);
    EXPECT_EQ(route->async, c.async);
    EXPECT_EQ(coordinator_->AsyncTask(OnRoute("task-1", c.route)), c.async);
  }
  GenerationTaskRecord gone = OnRoute("task-2", "fake.studio.removed");
  gone.params.clear();
  EXPECT_FALSE(coordinator_->TaskRoute(gone).has_value());
}

TEST_P(RuntimeAdapterTest, WorkspaceIsBusyWhileThePluginRunsAnExecution) {
  EXPECT_EQ(coordinator_->WorkspaceBusy(ctx_).first, false);

  pluvo::generation::Request request{
      .kind = "image", .route_id = fake::kFakeImageAsync, .prompt = "a boat"};
  PLUVO_ASSERT_OK(facade_->Submit(ctx_, "exec-1", request));
  ASSERT_TRUE(testsupport::Eventually([&] {
    Result<pluvo::generation::tasks::Task> task = facade_->Execution(ctx_, "exec-1");
    return task.ok() && task->status == "running";
  }));
  std::pair<bool, Error> busy = coordinator_->WorkspaceBusy(ctx_);
  PLUVO_EXPECT_OK(busy.second);
  EXPECT_TRUE(busy.first);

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
  Result<std::shared_ptr<pluvo::generation::Provider>> provider =
      facade_->Provider(ctx_, fake::kFakeImageSync);
  PLUVO_ASSERT_OK(provider);
  Result<pluvo::generation::Response> image = (*provider)->Generate(
      ctx_, {.kind = "image", .route_id = fake::kFakeImageSync, .prompt = "a cat"});
  PLUVO_ASSERT_OK(image);
  EXPECT_EQ(image->text, "resolved for fake.studio.image-sync: a cat");
}

TEST_P(RuntimeAdapterTest, CloseOfTheCoordinatorClosesTheRuntime) {
  PLUVO_ASSERT_OK(coordinator_->Close(ctx_));
  EXPECT_FALSE(facade_->Started());
}

INSTANTIATE_TEST_SUITE_P(Engines, RuntimeAdapterTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
