// Task operations over the fake studio plug-in running as a real child process: the retry
// rebuilt from a stored task and resolved against the current catalog, its refusals before
// anything is written, and the write rule in front of the task changes.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "packages/base/json.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
namespace fake = generationplugins::testing;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Tasks are put straight into the store and then acted on through the service, so each test
// decides exactly what an earlier submission left behind.
class TaskOperationsTest : public testing::FakeStudioServiceTest {
 protected:
  // A finished task as an earlier submission left it.
  tasks::GenerationTaskRecord FailedTask(const std::string& id, const std::string& project = "") {
    // Route, family, version and provider name entries of the fake plug-in's catalog, so a retry
    // can resolve them. With the default empty project the task belongs to none.
    tasks::GenerationTaskRecord task;
    task.id = id;
    task.project_id = project;
    task.kind = "image";
    task.route_id = fake::kFakeImageAsync;
    task.family_id = "fake.studio.pictures";
    task.version_id = "fake.studio.pictures-1";
    task.provider = fake::kFakeStudioID;
    task.model = "pictures-1";
    task.prompt = "a gull";
    task.status = "failed";
    task.error = "provider went away";
    return task;
  }

  tasks::GenerationTaskRecord Stored(const std::string& id) {
    Result<std::pair<tasks::GenerationTaskRecord, bool>> got = store_->Get(id);
    PLUVO_EXPECT_OK(got);
    // A missing task comes back as an empty record without a failure of its own, so the caller's
    // comparisons have to notice it.
    if (!got.ok() || !got->second) return {};
    return got->first;
  }

  size_t Attempts(const std::string& id) {
    // The limit of 50 is far above the one attempt these tests expect, so the size is the full
    // count.
    Result<std::vector<tasks::GenerationTaskAttemptRecord>> attempts = store_->ListAttempts(id, 50);
    PLUVO_EXPECT_OK(attempts);
    return attempts.ok() ? attempts->size() : 0;
  }
};

// The stored row in full, to see that nothing of it moved; the duration of an active task
// is counted at each read.
std::string RowText(tasks::GenerationTaskRecord task) {
  task.duration_ms = 0;
  Result<std::string> text = json::MarshalChecked(task);
  return text.ok() ? *text : text.error().Message();
}

// Folds both outcomes into one string to compare: a success reads "answered queued", a refusal
// "not_found: generation task not found".
std::string RetryOutcome(const Result<dg::GenerationMessageResponse>& answer) {
  if (answer.ok()) return "answered " + answer->status;
  return dg::ErrorKindOf(answer.error()) + ": " + answer.error().Message();
}

TEST_P(TaskOperationsTest, ARetryOfAMissingTaskIsNotFound) {
  EXPECT_EQ(RetryOutcome(service_->RetryGenerationTask(ctx_, "generation-nowhere")),
            "not_found: generation task not found");
  // The plug-in's request log must hold no submission: the retry stopped at the missing record.
  EXPECT_TRUE(Requests("submit").empty());
}

// The stored model is emptied, so the "pictures-1" seen afterwards can only have come from the
// route.
TEST_P(TaskOperationsTest, ARetryRebuildsTheTaskAndTakesTheModelOfItsRouteNow) {
  Conversation("conv-r", "studio");
  tasks::GenerationTaskRecord old = FailedTask("old-1");
  old.model = "";
  old.conversation_id = "conv-r";
  old.batch_id = "generation-batch-x";
  old.batch_item_id = "shot-3";
  old.batch_index = 2;
  PLUVO_ASSERT_OK(store_->Upsert(old));
  // Read back from the store instead of using old, so that created_at is compared as the store
  // holds it.
  const tasks::GenerationTaskRecord before = Stored("old-1");

  Result<dg::GenerationMessageResponse> retried = service_->RetryGenerationTask(ctx_, "old-1");
  PLUVO_ASSERT_OK(retried);
  EXPECT_EQ(retried->id, "old-1");
  EXPECT_EQ(retried->status, "queued");

  const tasks::GenerationTaskRecord after = Stored("old-1");
  EXPECT_EQ(after.model, "pictures-1");
  EXPECT_EQ(after.conversation_id, "conv-r");
  EXPECT_EQ(after.batch_id, "generation-batch-x");
  EXPECT_EQ(after.batch_item_id, "shot-3");
  EXPECT_EQ(after.batch_index, 2);
  EXPECT_EQ(after.prompt, "a gull");
  EXPECT_EQ(after.created_at, before.created_at);
  // One row in total: the retry reused the task and did not add a new one.
  EXPECT_EQ(StoredTasks().size(), 1u);
  // The plug-in runs in its own process, so its log fills some time after the retry has answered.
  // Waiting for exactly one line also makes index 0 valid below.
  ASSERT_TRUE(testsupport::Eventually([&] { return Requests("submit").size() == 1; }));
  EXPECT_EQ(Requests("submit")[0].at("input").at("Prompt"), "a gull");
  EXPECT_EQ(Requests("submit")[0].at("input").at("Model"), "pictures-1");
}

TEST_P(TaskOperationsTest, ADesktopRetryExpandsThePackTemplateForTheProviderOnly) {
  // No hook is set on the library, which answers "ink wash" for whatever entry it is asked. The
  // test's context carries no account, and that is what lets the expansion happen.
  service_->SetPromptReferenceLibrary(std::make_shared<testing::HookedPromptLibrary>());
  tasks::GenerationTaskRecord old = FailedTask("old-pack");
  old.prompt = "a gull\n\n@[Ink](prompt-pack://entry-1)";
  PLUVO_ASSERT_OK(store_->Upsert(old));

  PLUVO_ASSERT_OK(service_->RetryGenerationTask(ctx_, "old-pack"));
  // The two sides are compared separately: the row keeps the link, while the request line logged
  // by the plug-in holds the entry's text.
  EXPECT_EQ(Stored("old-pack").prompt, old.prompt);
  ASSERT_TRUE(testsupport::Eventually([&] { return Requests("submit").size() == 1; }));
  EXPECT_EQ(Requests("submit")[0].at("input").at("Prompt"), "a gull\n\nink wash");
}

TEST_P(TaskOperationsTest, ARetryWhileTheAdmissionIsConfirmedWritesNothing) {
  // The held gate keeps the first submission inside the runtime's submit: its admission stays
  // pending and nothing else writes its row or attempts until the gate opens. Declared before
  // the lock, the submitting thread is joined only after the gate has opened.
  std::jthread submitting;
  // Taken before the thread starts; otherwise the submission could slip through before the gate is
  // closed.
  std::unique_lock held(*operation_gate_);
  submitting = std::jthread([&] {
    Result<dg::GenerationMessageResponse> queued =
        service_->CreateGenerationMessage(ctx_, {.prompt = "a boat"});
    PLUVO_EXPECT_OK(queued);
    if (queued.ok()) {
      EXPECT_EQ(queued->status, "queued");
    }
  });
  std::string id;
  // Waits for two things: the row exists, and its admission is pending. Checking for the row alone
  // could let the retry run before the state under test is reached. The id is picked up on the
  // way.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::vector<tasks::GenerationTaskRecord> stored = StoredTasks();
    if (stored.size() != 1) return false;
    id = stored[0].id;
    return service_->Execution().AdmissionPending(id);
  }));
  const tasks::GenerationTaskRecord before = Stored(id);
  // The queue attempt is written only after the gate, so the count starts at 0 and any increase
  // would come from the retry.
  EXPECT_EQ(Attempts(id), 0u);

  EXPECT_EQ(RetryOutcome(service_->RetryGenerationTask(ctx_, id)),
            "conflict: 原任务正在确认入队，请等待操作结束");
  EXPECT_TRUE(service_->Execution().AdmissionPending(id));
  // The whole row is compared as text, so a change to a field nobody thought of would show too.
  EXPECT_EQ(RowText(Stored(id)), RowText(before));
  EXPECT_EQ(Attempts(id), 0u);

  // The refused retry left the held submission alone: once the gate opens it is queued and
  // records its own attempt only.
  held.unlock();
  // Joining after the unlock avoids waiting forever on a thread that is itself waiting for the
  // gate. Once it returns, the submission is complete and can be checked without polling.
  submitting.join();
  EXPECT_FALSE(service_->Execution().AdmissionPending(id));
  Result<std::vector<tasks::GenerationTaskAttemptRecord>> attempts = store_->ListAttempts(id, 50);
  PLUVO_ASSERT_OK(attempts);
  // Exactly one attempt, the submission's own: a "retry" entry here would mean the refusal had
  // written something.
  ASSERT_EQ(attempts->size(), 1u);
  EXPECT_EQ((*attempts)[0].action, "queue");
}

TEST_P(TaskOperationsTest, TaskChangesInAReadOnlyProjectAreDeniedBeforeTheyReachTheTask) {
  AddProject("ro1");
  // Written through the store, which does not ask the write guard, and before the project is
  // marked read-only.
  PLUVO_ASSERT_OK(store_->Upsert(FailedTask("ro-task", "ro1")));
  guard_.ReadOnly("ro1");
  std::shared_ptr<testing::CountingAdmission> admission = admission_;
  const tasks::GenerationTaskRecord before = Stored("ro-task");

  Result<dg::GenerationMessageResponse> retried = service_->RetryGenerationTask(ctx_, "ro-task");
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(dg::ErrorKindOf(retried.error()), "denied");
  // Shows the order inside the retry: the write rule refuses before any workspace lease is taken.
  EXPECT_EQ(admission->taken, 0);

  // The four calls run here, in the order listed, while the array is filled; the loop below only
  // inspects their errors. A delete that got through would leave the later calls without a task.
  struct Case {
    const char* name;
    Error err;
  } cases[] = {
      {"cancel", service_->CancelGenerationTask("ro-task").err},
      {"delete", service_->DeleteGenerationTask("ro-task").err},
      {"asset slot change",
       service_->UpdateGenerationTaskAsset("ro-task", 0, {.selected = true}).err},
      {"asset slot delete", service_->DeleteGenerationTaskAsset("ro-task", 0).err},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dg::ErrorKindOf(c.err), "denied") << c.err.Message();
  }
  // Covers a deletion as well: Stored would then give an empty record, whose text differs from the
  // one taken before.
  EXPECT_EQ(RowText(Stored("ro-task")), RowText(before));

  // Reads pass no write rule.
  execution::ClientTaskAnswer read = service_->GetGenerationTask("ro-task");
  PLUVO_EXPECT_OK(read.err);
  // The same task that refused every change can still be read, and an unknown id is reported
  // through the flag.
  EXPECT_TRUE(read.found);
  EXPECT_FALSE(service_->GetGenerationTask("generation-nowhere").found);
}

TEST_P(TaskOperationsTest, ListingsAndDeletesPassThroughToTheTasksAsClientsSeeThem) {
  // Only done-1 gets a batch id, so the batch listing must leave out done-2, which is otherwise
  // alike.
  tasks::GenerationTaskRecord first = FailedTask("done-1");
  first.batch_id = "generation-batch-y";
  PLUVO_ASSERT_OK(store_->Upsert(first));
  PLUVO_ASSERT_OK(store_->Upsert(FailedTask("done-2")));

  Result<GenerationTasksResponse> batch =
      service_->ListGenerationTasks({.batch_id = "generation-batch-y"});
  PLUVO_ASSERT_OK(batch);
  ASSERT_EQ(batch->tasks.size(), 1u);
  EXPECT_EQ(batch->tasks[0].id, "done-1");

  // The answer lists what is left after the deletion: of the two tasks stored, done-2 remains.
  execution::ClientTaskDeletion deleted = service_->DeleteGenerationTask("done-1");
  PLUVO_ASSERT_OK(deleted.err);
  EXPECT_TRUE(deleted.deleted);
  ASSERT_EQ(deleted.tasks.size(), 1u);
  EXPECT_EQ(deleted.tasks[0].id, "done-2");
}

// Runs the tests once per database engine, each with its own store and plug-in process from the
// fixture.
INSTANTIATE_TEST_SUITE_P(Engines, TaskOperationsTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
