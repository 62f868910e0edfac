// A coordinator over a task store on a real SQLite file and on the PostgreSQL test server,
// with a fake runtime, and task rows that carry their own execution id.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/tasks/store.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/fake_runtime.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"

namespace pluvo::service::generation::execution::testing {

// The leases of one instance among several: which synchronous runs another instance holds,
// and which cannot be read now.
class FakeSyncRunLeases final : public generationengine::tasks::TaskLeases {
 public:
  Error Acquire(const Context&, const std::string&) override { return Error(); }
  Result<bool> Claim(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    if (unreadable.contains(id)) return Errorf("database unavailable");
    if (elsewhere.contains(id)) return false;
    claimed.push_back(id);
    return true;
  }
  Result<bool> Reclaim(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    if (unreadable.contains(id)) return Errorf("database unavailable");
    if (elsewhere.contains(id)) return false;
    reclaimed.push_back(id);
    return true;
  }
  void Release(const std::string& id) override {
    std::lock_guard lock(mu);
    released.push_back(id);
  }
  void OnLost(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mu);
    lost = std::move(handler);
  }
  // As the renewer does when it could not renew the lease in time.
  void Lose(const std::string& id) {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mu);
      handler = lost;
    }
    if (handler) handler(id);
  }

  std::mutex mu;
  std::function<void(const std::string&)> lost;
  std::set<std::string> elsewhere, unreadable;
  std::vector<std::string> claimed, reclaimed, released;
};

class CoordinatorDatabaseTest
    : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<repository::generationstore::GenerationTaskRepository>(db_);
    store_ = std::make_shared<tasks::Service>(repo_);
    CoordinatorDependencies deps = Collaborators();
    deps.store = store_;
    coordinator_ = std::make_unique<GenerationCoordinator>(std::move(deps));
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

  std::shared_ptr<repository::generationstore::GenerationTaskRepository> repo_;
  std::shared_ptr<tasks::Service> store_;
  std::unique_ptr<GenerationCoordinator> coordinator_;
  std::shared_ptr<FakeRuntime> runtime_;
};

}  // namespace pluvo::service::generation::execution::testing
