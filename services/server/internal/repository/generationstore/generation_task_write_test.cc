// The guarded task write and the task row writes on a real SQLite file and on the
// PostgreSQL test server: snapshot races, the retry of busy attempts, owners and the
// columns an upsert keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::repository::generationstore {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using testing::At;
using testing::Task;

class TaskWriteTest : public testing::GenerationDatabaseTest {
 protected:
  Result<GenerationTaskWriteState> Snapshot(const std::string& id, const std::string& conv = "") {
    return tasks_->ReadGenerationTaskWriteState(ctx_, id, conv);
  }
  // Writes next when the stored task still equals the snapshot.
  Result<bool> WriteIfUnchanged(const GenerationTaskWriteState& state, GenerationTaskModel next) {
    // An absent task or conversation in the snapshot is passed as null. For the task this means
    // "still absent", for the conversation "do not check". The lambda may refer to next because
    // the call finishes before next goes out of scope.
    return tasks_->WithGenerationTaskWrite(
        ctx_, state.id(), state.task() ? &*state.task() : nullptr, state.conversation_id(),
        state.conversation() ? &*state.conversation() : nullptr,
        [&](GenerationTaskRepository& tx) { return tx.UpsertGenerationTask(ctx_, &next); });
  }
};

// Covers three ways for a snapshot to go stale: the row appears, a column changes, or a child row
// is added.
TEST_P(TaskWriteTest, AStaleSnapshotWritesNothingAndKeepsTheOtherChange) {
  AddProject("p1");
  auto absent = Snapshot("t1");
  PLUVO_ASSERT_OK(absent);
  EXPECT_FALSE(absent->Exists());
  EXPECT_EQ(absent->ParamsJSON(), "{}");
  // Null expected meets no stored row, so the guard holds and the upsert inserts.
  EXPECT_THAT(WriteIfUnchanged(*absent, Task("t1", "p1")), testsupport::IsOkAndHolds(true));
  // The same absent snapshot now meets the stored row.
  EXPECT_THAT(WriteIfUnchanged(*absent, Task("t1", "p1")), testsupport::IsOkAndHolds(false));

  auto before = Snapshot("t1");
  PLUVO_ASSERT_OK(before);
  auto [other, exists] = before->Model();
  ASSERT_TRUE(exists);
  other.message = "other writer";
  // This write bypasses the guard and lands between the snapshot and its use, as a second writer's
  // would.
  Put(other);
  GenerationTaskModel mine = before->task().value();
  mine.message = "mine";
  EXPECT_THAT(WriteIfUnchanged(*before, mine), testsupport::IsOkAndHolds(false));
  EXPECT_EQ(Stored("t1").message, "other writer");

  // A child row moved: also stale.
  auto with_child = Snapshot("t1");
  PLUVO_ASSERT_OK(with_child);
  PLUVO_ASSERT_OK(tasks_->ReplaceGenerationTaskDeletedSlotRows(ctx_, "t1", {{.slot_index = 1}}));
  EXPECT_THAT(WriteIfUnchanged(*with_child, mine), testsupport::IsOkAndHolds(false));
}

// The task is absent both in the snapshot and in the table, so that part of the guard passes. Only
// the conversation's created_at, second 1 against second 2, can refuse the write.
TEST_P(TaskWriteTest, AConversationMadeAgainUnderTheSameIdIsNotTheSnapshotOne) {
  AddProject("p1");
  AddConversation("c1", "p1", "", 1);
  GenerationTaskModel t = Task("t1", "p1");
  t.conversation_id = "c1";
  auto state = Snapshot("t1", "c1");
  PLUVO_ASSERT_OK(state);
  ASSERT_TRUE(state->conversation().has_value());
  Exec("DELETE FROM generation_conversations WHERE id = 'c1'");
  AddConversation("c1", "p1", "", 2);
  EXPECT_THAT(WriteIfUnchanged(*state, t), testsupport::IsOkAndHolds(false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_tasks"), 0);
}

// No task t1 exists and null is expected, so the guard passes on each attempt and the body is
// reached. The body only fails, and the text of its error decides whether it runs again.
TEST_P(TaskWriteTest, BusyAttemptsRunEightTimesOthersOnce) {
  struct Case {
    const char* name;
    std::string message;
    int want_runs;
  };
  // The capitalised message has to count as busy too, so recognising it must not depend on letter
  // case.
  for (const Case& c :
       {Case{"busy", "database is locked", 8}, Case{"table locked", "Database Table Is Locked", 8},
        Case{"not retryable", "constraint failed", 1}}) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    auto started = std::chrono::steady_clock::now();
    auto wrote = tasks_->WithGenerationTaskWrite(
        ctx_, "t1", nullptr, "", nullptr, [&](GenerationTaskRepository&) {
          ++runs;
          return Error(c.message + " #" + std::to_string(runs));
        });
    EXPECT_EQ(runs, c.want_runs);
    ASSERT_FALSE(wrote.ok());
    // The run number in the text shows that the caller gets the error of the last attempt: "#8"
    // for the busy cases, "#1" for the other.
    EXPECT_EQ(wrote.error().Message(), c.message + " #" + std::to_string(c.want_runs));
    if (c.want_runs == 8) {
      // Waits of 5 + 10 + ... + 35 ms lie between the eight runs.
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(140));
    }
  }
}

// The body would be retried up to the eighth run, so only the cancel can end the loop sooner.
TEST_P(TaskWriteTest, ACancelDuringTheBackOffEndsTheLoopWithTheContextError) {
  auto [ctx, cancel] = WithCancel(ctx_);
  // Atomic because the canceller thread reads it while the write loop counts.
  std::atomic<int> runs{0};
  // Cancels once two runs are seen. The waits still ahead, 10 + 15 + ... + 35 ms, give it 135 ms
  // before an eighth run could start.
  std::jthread canceller([&, cancel = cancel] {
    testsupport::Eventually([&] { return runs.load() >= 2; });
    cancel();
  });
  auto wrote = tasks_->WithGenerationTaskWrite(ctx, "t1", nullptr, "", nullptr,
                                               [&](GenerationTaskRepository&) {
                                                 ++runs;
                                                 return Error("database is locked");
                                               });
  ASSERT_FALSE(wrote.ok());
  // The last database error was "database is locked", yet the context's error has to win.
  EXPECT_TRUE(Is(wrote.error(), ErrCanceled())) << wrote.error().Message();
  EXPECT_LT(runs.load(), 8);
}

// One row is written three times by its owner, then by another account and by a caller without an
// owner. The spaces and the capital in the first write show that project id and status are stored
// cleaned.
TEST_P(TaskWriteTest, UpsertKeepsFirstWrittenColumnsAndRefusesAnotherOwner) {
  AddProject("pa", projects::kStorageModeDocumentDB, "acct-a");
  AddProject("pb", projects::kStorageModeDocumentDB, "acct-b");
  GenerationTaskRepository a = tasks_->ForAccount("acct-a");
  GenerationTaskRepository b = tasks_->ForAccount("acct-b");
  GenerationTaskModel first = Task("t1", " pa ", " Queued ");
  first.batch_id = "batch-1";
  first.resource_type = "character";
  first.source_refs_json = R"(["x"])";
  // Blank text is stored as null, which leaves the column open for the first real value.
  first.source_section_version_id = "  ";
  Put(first, &a);
  GenerationTaskModel stored = Stored("t1");
  EXPECT_EQ(stored.project_id, "pa");
  EXPECT_EQ(stored.status, "queued");
  EXPECT_FALSE(stored.source_section_version_id.has_value());

  GenerationTaskModel second = Task("t1", "pa", "running");
  second.batch_id = "batch-2";
  second.resource_type = "scene";
  second.message = "running now";
  second.source_section_version_id = "ver-1";
  // Unlike batch_id and resource_type, updated_at follows the later write: created_at stays At(0)
  // while updated_at becomes At(60).
  second.created_at = At(50);
  second.updated_at = At(60);
  Put(second, &a);
  GenerationTaskModel third = second;
  // The column went from null to ver-1 with the second write, so ver-2 comes too late and is
  // dropped.
  third.source_section_version_id = "ver-2";
  Put(third, &a);
  stored = Stored("t1");
  EXPECT_EQ(stored.status, "running");
  EXPECT_EQ(stored.message, "running now");
  EXPECT_EQ(stored.updated_at, At(60));
  EXPECT_EQ(stored.batch_id, "batch-1");
  EXPECT_EQ(stored.resource_type, "character");
  EXPECT_EQ(stored.source_refs_json, R"(["x"])");
  EXPECT_EQ(stored.created_at, At(0));
  EXPECT_EQ(stored.source_section_version_id, "ver-1");

  // Project pb belongs to acct-b itself, so the refusal comes from the stored row's owner and not
  // from the project named here.
  GenerationTaskModel theirs = Task("t1", "pb", "failed");
  EXPECT_TRUE(IsRecordNotFound(b.UpsertGenerationTask(ctx_, &theirs)));
  // Unscoped and owner-less, the row of acct-a is still not overwritten.
  GenerationTaskModel ownerless = Task("t1", "", "failed");
  EXPECT_TRUE(IsRecordNotFound(tasks_->UpsertGenerationTask(ctx_, &ownerless)));
  EXPECT_EQ(Stored("t1").status, "running");
}

TEST_P(TaskWriteTest, AdmissionNoticeAndErrorUpdates) {
  AddProject("p1");
  GenerationTaskModel t = Task("t1", "p1", "queued");
  t.message = "waiting";
  Put(t);
  // Status and message are not given, and the stored "queued" and "waiting" must survive. The
  // second call gives them and replaces them.
  PLUVO_ASSERT_OK(tasks_->UpdateGenerationTaskAdmission(
      ctx_, "t1", {.execution_id = "exec-1", .params_json = R"({"a":1})"}));
  GenerationTaskModel stored = Stored("t1");
  EXPECT_EQ(stored.execution_id, "exec-1");
  EXPECT_EQ(stored.params_json, R"({"a":1})");
  EXPECT_EQ(stored.status, "queued");
  EXPECT_EQ(stored.message, "waiting");

  PLUVO_ASSERT_OK(tasks_->UpdateGenerationTaskAdmission(ctx_, "t1",
                                                        {.execution_id = "exec-2",
                                                         .params_json = "{}",
                                                         .status = "failed",
                                                         .message = "m",
                                                         .error = "e",
                                                         .error_code = "c"}));
  stored = Stored("t1");
  EXPECT_EQ(stored.status, "failed");
  EXPECT_EQ(stored.error_code, "c");
  EXPECT_TRUE(IsRecordNotFound(
      tasks_->UpdateGenerationTaskAdmission(ctx_, "missing", {.params_json = "{}"})));

  PLUVO_ASSERT_OK(tasks_->UpdateGenerationTaskNotice(
      ctx_, "t1", {.provider_task_id = "remote-1", .message = "accepted"}));
  EXPECT_EQ(Stored("t1").provider_task_id, "remote-1");
  // Even an update with no fields set reports a missing task.
  EXPECT_TRUE(IsRecordNotFound(tasks_->UpdateGenerationTaskNotice(ctx_, "missing", {})));

  // The three texts are stored trimmed and the stamp is parsed into a time. The new updated_at is
  // earlier than the At(0) stored before, so the update takes the given time as it is.
  PLUVO_ASSERT_OK(tasks_->RecordGenerationTaskError(ctx_, "t1", " boom ", " E1 ", " provider ",
                                                    true, "2024-05-01T00:00:30Z"));
  stored = Stored("t1");
  EXPECT_EQ(stored.error, "boom");
  EXPECT_EQ(stored.error_code, "E1");
  EXPECT_TRUE(stored.retryable);
  EXPECT_EQ(stored.updated_at, Time::FromUnix(1714521600 + 30));

  EXPECT_THAT(tasks_->UpdateGenerationTaskAssets(ctx_, "t1", " prop ", "2024-05-01T00:01:00Z"),
              testsupport::IsOkAndHolds(true));
  EXPECT_EQ(Stored("t1").resource_type, "prop");
  // For a missing task this update answers false, where the others above return a not-found error.
  EXPECT_THAT(tasks_->UpdateGenerationTaskAssets(ctx_, "missing", "", ""),
              testsupport::IsOkAndHolds(false));
}

INSTANTIATE_TEST_SUITE_P(Engines, TaskWriteTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::generationstore
