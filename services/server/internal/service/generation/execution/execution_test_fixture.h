// GenerationCoordinator fixtures of the synchronous run and text stream tests, over a task store on
// a real SQLite file and on the PostgreSQL test server: one with the fake provider runtime, whose
// provider a test writes as a function, and one with the fake studio plug-in, each call a child
// process through the real runtime.
//
//   class SyncRunTest : public testing::FakeProviderCoordinatorTest {};
//   TEST_P(SyncRunTest, ...) { Answer(answer); ... EXPECT_EQ(AttemptActions(id), ...); }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/tasks/testing/memory_store.h"
#include "services/server/internal/service/generation/execution/coordinator_test_support.h"
#include "services/server/internal/service/generation/execution/fake_provider_runtime.h"
#include "services/server/internal/service/generation/execution/runtime_adapter.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"

namespace pluvo::service::generation::execution::testing {

class FakeProviderCoordinatorTest : public CoordinatorDatabaseTest {
 protected:
  void SetUp() override {
    CoordinatorDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    runtime_ = std::make_shared<FakeProviderRuntime>();
    coordinator_->Install(runtime_, Error());
  }

  // Every route's provider answers with answer from now on.
  void Answer(FakeProvider::Answer answer) {
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->provider = std::make_shared<FakeProvider>(std::move(answer));
  }

  // The actions of the task's attempts, sorted.
  std::vector<std::string> AttemptActions(const std::string& id) { return AttemptLines(id, false); }
  // "<action> <status>" of each of the task's attempts, sorted.
  std::vector<std::string> AttemptActionsWithStatus(const std::string& id) {
    return AttemptLines(id, true);
  }

  // Installed by SetUp in place of the base's fake runtime.
  std::shared_ptr<FakeProviderRuntime> runtime_;

 private:
  std::vector<std::string> AttemptLines(const std::string& id, bool with_status) {
    std::vector<std::string> lines;
    auto attempts = store_->ListAttempts(id, 8);
    PLUVO_EXPECT_OK(attempts);
    if (attempts.ok()) {
      for (const auto& attempt : *attempts) {
        lines.push_back(with_status ? attempt.action + " " + attempt.status : attempt.action);
      }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

class FakeStudioCoordinatorTest : public CoordinatorDatabaseTest {
 protected:
  void SetUp() override {
    CoordinatorDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Result<generationengine::Plugin> plugin = package_.Plugin();
    PLUVO_ASSERT_OK(plugin);
    auto runtime = generationplugins::Runtime::NewDurable(
        std::make_shared<generationengine::tasks::testing::MemoryStore>(), nullptr,
        std::chrono::milliseconds(10), {*plugin});
    PLUVO_ASSERT_OK(runtime);
    facade_ = std::move(runtime).value();
    coordinator_->Install(std::make_shared<RuntimeAdapter>(facade_), Error());
    PLUVO_ASSERT_OK(coordinator_->Start(ctx_));
  }
  void TearDown() override {
    if (facade_) {
      PLUVO_EXPECT_OK(coordinator_->Close(ctx_));
    }
    CoordinatorDatabaseTest::TearDown();
  }

  generationplugins::testing::FakeStudioPackage package_;
  std::shared_ptr<generationplugins::Runtime> facade_;
};

}  // namespace pluvo::service::generation::execution::testing
