// A coordinator over a task store on a real SQLite file and on the PostgreSQL test server,
// with a fake runtime, and task rows that carry their own execution id.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/generation/generation_test_support.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/fake_runtime.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"

namespace pluvo::service::generation::execution::testing {

class CoordinatorDatabaseTest : public repository::generation::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<repository::generation::GenerationTaskRepository>(db_);
    store_ = std::make_shared<tasks::Service>(repo_);
    CoordinatorDependencies deps = Collaborators();
    deps.store = store_;
    coordinator_ = std::make_unique<Coordinator>(std::move(deps));
    runtime_ = std::make_shared<FakeRuntime>();
    coordinator_->Install(runtime_, Error());
  }

  // What the coordinator is built with besides the store.
  virtual CoordinatorDependencies Collaborators() { return {}; }

  static GenerationTaskRecord Running(const std::string& id, const std::string& run = "run-1") {
    GenerationTaskRecord task;
    task.id = id;
    task.kind = "image";
    task.route_id = "route";
    task.model = "model";
    task.prompt = "a cat";
    task.status = "running";
    task.params[std::string(tasks::kPluginExecutionParam)] =
        json::Value(nlohmann::ordered_json(tasks::ExecutionPrefix(id) + run));
    return task;
  }

  GenerationTaskRecord Stored(const std::string& id) {
    auto got = store_->Get(id);
    PLUVO_EXPECT_OK(got);
    if (!got.ok()) return {};
    EXPECT_TRUE(got->second) << id;
    return got->first;
  }

  std::shared_ptr<repository::generation::GenerationTaskRepository> repo_;
  std::shared_ptr<tasks::Service> store_;
  std::unique_ptr<Coordinator> coordinator_;
  std::shared_ptr<FakeRuntime> runtime_;
};

}  // namespace pluvo::service::generation::execution::testing
