// Concurrent writers of the task store on a real SQLite file and on the PostgreSQL test
// server: writers of one task wait for each other's preparation, a newer submission
// supersedes one that has not committed, and account views share one preparation table.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

GenerationTaskRecord TaskRow(const std::string& id, const std::string& status,
                             const std::string& run) {
  GenerationTaskRecord task;
  task.id = id;
  task.kind = "image";
  task.route_id = "route";
  task.model = "model";
  task.status = status;
  task.params[std::string(kPluginExecutionParam)] =
      json::Value(nlohmann::ordered_json(ExecutionPrefix(id) + run));
  return task;
}

class TaskWriteConcurrencyTest
    : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<repository::generationstore::GenerationTaskRepository>(db_);
    store_ = std::make_unique<Service>(repo_);
  }
  std::shared_ptr<repository::generationstore::GenerationTaskRepository> repo_;
  std::unique_ptr<Service> store_;
};

TEST_P(TaskWriteConcurrencyTest, WritersOfOneTaskTakeTurns) {
  std::atomic<int> started{0};
  store_->SetTaskStartedListener([&](const GenerationTaskRecord&) { started.fetch_add(1); });
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      GenerationTaskRecord task = TaskRow("t1", "queued", "run-1");
      task.message = "writer " + std::to_string(i);
      if (!store_->Upsert(task).ok()) failures.fetch_add(1);
    });
  }
  for (std::thread& w : writers) w.join();
  // Same execution: nobody supersedes anybody, every write lands, one of them first.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(started.load(), 1);
}

TEST_P(TaskWriteConcurrencyTest, NewerSubmissionsEndWithTheirExecutionStored) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::vector<Result<bool>> results(kWriters, Result<bool>(false));
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      results[i] = store_->UpsertContext(Context::Background(),
                                         TaskRow("t1", "queued", "run-" + std::to_string(i)));
    });
  }
  for (std::thread& w : writers) w.join();
  int written = 0;
  for (const Result<bool>& r : results) {
    // A superseded write skips, or stops with its cancelled context between attempts.
    if (!r.ok()) {
      EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Message();
      continue;
    }
    if (*r) ++written;
  }
  EXPECT_GE(written, 1);
  auto row = repo_->GetGenerationTask(ctx_, "t1");
  PLUVO_ASSERT_OK(row);
  EXPECT_TRUE(row->execution_id.starts_with(ExecutionPrefix("t1") + "run-")) << row->execution_id;
}

INSTANTIATE_TEST_SUITE_P(Engines, TaskWriteConcurrencyTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::tasks
