// Two writers of one task over a pool of eight connections: every guarded write either
// commits on the state it read or reports that the task moved, so no increment is lost and
// no busy error reaches the caller.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::repository::generationstore {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using testing::Task;

class TaskWriteConcurrencyTest : public testing::GenerationDatabaseTest {};

// Each writer reads, adds one and writes under guard until 40 of its writes have committed. The
// final totals show whether an increment was overwritten.
TEST_P(TaskWriteConcurrencyTest, TwoWritersLoseNoUpdate) {
  db_->SetMaxOpenConns(8);
  db_->SetMaxIdleConns(8);
  AddProject("p1");
  Put(Task("t1", "p1"));
  constexpr int kPerWriter = 40;

  // Each thread gets its own error list, so the lists need no lock.
  auto writer = [&](std::vector<std::string>* errors) {
    for (int done = 0; done < kPerWriter;) {
      auto state = tasks_->ReadGenerationTaskWriteState(ctx_, "t1", "");
      if (!state.ok()) {
        errors->push_back(state.error().Message());
        return;
      }
      // A copy is changed and the snapshot stays as read, because the snapshot is what the guard
      // compares with the stored row.
      GenerationTaskModel next = state->task().value();
      next.input_tokens += 1;
      next.message = "write " + std::to_string(next.input_tokens);
      auto wrote = tasks_->WithGenerationTaskWrite(
          ctx_, "t1", &*state->task(), "", nullptr, [&](GenerationTaskRepository& tx) -> Error {
            // The upsert and the attempt row share one transaction. The attempt id is built from
            // the new count, so two writes from the same count would also repeat an id.
            PLUVO_TRY(tx.UpsertGenerationTask(ctx_, &next));
            return tx.CreateGenerationTaskAttempt(
                ctx_,
                {.id = "att-" + next.message, .task_id = "t1", .action = "write", .status = "ok"});
          });
      if (!wrote.ok()) {
        errors->push_back(wrote.error().Message());
        return;
      }
      // False means the other writer came first: done stays put and the next round reads again.
      if (*wrote) ++done;
    }
  };
  std::vector<std::string> errors_a, errors_b;
  {
    // The jthreads join at the end of this scope, before the lists and the database are examined.
    std::jthread a(writer, &errors_a);
    std::jthread b(writer, &errors_b);
  }
  EXPECT_THAT(errors_a, ::testing::IsEmpty());
  EXPECT_THAT(errors_b, ::testing::IsEmpty());
  EXPECT_EQ(Stored("t1").input_tokens, 2 * kPerWriter);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_task_attempts"), 2 * kPerWriter);
}

INSTANTIATE_TEST_SUITE_P(Engines, TaskWriteConcurrencyTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::generationstore
