// Conversations of the task store on a real SQLite file and on the PostgreSQL test server:
// default ids, the ownership guard of the upsert, summaries by kind, the deletion with its
// tasks and their selections, and account views.
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/generation/tasks/conversation_ids.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::generationstore::testing::At;
using repository::generationstore::testing::Task;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Checks the pure id functions without a database, so it is a plain TEST and runs once, not per
// engine.
TEST(ConversationIDsTest, DefaultIDsAndTheirScopes) {
  EXPECT_EQ(DefaultConversationID("Studio Two", "Image"), "conversation-studio-two-image-default");
  EXPECT_EQ(DefaultConversationID("", ""), "conversation-studio-image-default");
  // "__" is not blank, so it does not count as "studio"; trimming leaves nothing of it and the
  // normaliser answers "default".
  EXPECT_EQ(DefaultConversationID("__", "video"), "conversation-default-video-default");
  EXPECT_EQ(DefaultConversationScopeIDFromID("conversation-studio-two-image-default", "image"),
            "studio-two");
  // The default id of another kind names no scope.
  EXPECT_EQ(DefaultConversationScopeIDFromID("conversation-studio-image-default", "video"), "");
  // Surrounding blanks are trimmed before the ends are compared.
  EXPECT_TRUE(IsDefaultGenerationConversationID(" conversation-x-image-default "));
  EXPECT_FALSE(IsDefaultGenerationConversationID("session-1"));

  // The kind is video but the id below is an image default, so the id names no scope and the
  // project decides, with the blank in "p 1" turned into a hyphen.
  GenerationTaskRecord task{.project_id = "p 1", .kind = "video"};
  task.conversation_id = "conversation-studio-image-default";
  EXPECT_EQ(GenerationConversationScopeIDForTask(task), "project-p-1");
  task.project_id.clear();
  // The kinds still differ, so this "studio" is the last fallback and not the scope inside the id.
  EXPECT_EQ(GenerationConversationScopeIDForTask(task), "studio");
  // With the kind now matching, the scope is read from the id itself, giving "agent".
  task.kind = "image";
  task.conversation_id = "conversation-agent-image-default";
  EXPECT_EQ(GenerationConversationScopeIDForTask(task), "agent");
}

// Fixture with a real repository and a Service on the test database, rebuilt for each test. repo_
// is kept beside the store so that tests can prepare rows directly or pass it to the method that
// takes a repository.
class ConversationStoreTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // Without this check a skipped or failed base SetUp would still go on to build a repository on
    // db_.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<repository::generationstore::GenerationTaskRepository>(db_);
    store_ = std::make_unique<Service>(repo_);
  }
  std::shared_ptr<repository::generationstore::GenerationTaskRepository> repo_;
  std::unique_ptr<Service> store_;
};

TEST_P(ConversationStoreTest, OwnershipIsImmutable) {
  AddProject("p1");
  AddProject("p2");
  // The id is given with blanks and stored as "c1", so the next upsert meets the same row and not
  // a second one.
  PLUVO_ASSERT_OK(store_->UpsertConversation(
      ctx_, {.id = " c1 ", .scope_id = "project-p1", .kind = "image", .title = "One"}));
  Error err = store_->UpsertConversation(
      ctx_, {.id = "c1", .scope_id = "project-p2", .kind = "image", .title = "Two"});
  EXPECT_TRUE(Is(err, repository::generationstore::ErrConversationOwnershipImmutable()))
      << err.Message();
  // Pins the message text as well as the error's identity.
  EXPECT_EQ(err.Message(), "generation conversation ownership is immutable");
  // Title and kind may change within the same owner.
  PLUVO_ASSERT_OK(store_->UpsertConversation(
      ctx_, {.id = "c1", .scope_id = "project-p1", .kind = "video", .title = "Three"}));
  // Reading back shows the owner from the first write and the title and kind from the third; the
  // refused second write left no trace.
  auto got = store_->GetConversation(ctx_, "c1");
  PLUVO_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->scope_id, "project-p1");
  EXPECT_EQ((*got)->title, "Three");
  EXPECT_EQ((*got)->kind, "video");

  // A workspace scope turning into a project scope is refused too.
  PLUVO_ASSERT_OK(store_->UpsertConversation(
      ctx_, {.id = "w1", .scope_id = "agent", .kind = "image"}));
  // Neither scope names a project, yet going from "agent" to "studio" still counts as a change of
  // owner.
  EXPECT_TRUE(
      Is(store_->UpsertConversation(ctx_, {.id = "w1", .scope_id = "studio", .kind = "image"}),
         repository::generationstore::ErrConversationOwnershipImmutable()));
}

TEST_P(ConversationStoreTest, SummaryCountsOnlyTasksOfTheConversationKind) {
  AddProject("p1");
  PLUVO_ASSERT_OK(store_->UpsertConversation(
      ctx_, {.id = "c1", .scope_id = "project-p1", .kind = "image", .title = "T"}));
  // Puts tasks in directly with chosen update times, so which one is latest does not depend on the
  // clock.
  auto add = [&](const char* id, const char* kind, const char* prompt, int updated) {
    auto t = Task(id, "p1");
    t.conversation_id = "c1";
    t.kind = kind;
    t.prompt = prompt;
    t.updated_at = At(updated);
    Put(t);
  };
  add("t1", "image", "first", 1);
  add("t2", "image", "second", 2);
  // The newest task shares the conversation id but not its kind. If the summary ignored the kind,
  // the count would be 3 and the prompt "newest video".
  add("t3", "video", "newest video", 3);
  auto list = store_->ListConversations(ctx_, "project-p1", "image");
  PLUVO_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].task_count, 2);
  EXPECT_EQ((*list)[0].latest_prompt, "second");
  EXPECT_FALSE((*list)[0].is_default);
  // A scope without conversations gives an empty list, not an error; the conversation of p1 must
  // not show up here.
  auto none = store_->ListConversations(ctx_, "studio", "");
  PLUVO_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// Sets up two conversations of one project with a completed task each, then deletes one, to show
// that the deletion reaches everything below c1 and nothing of c2.
TEST_P(ConversationStoreTest, DeleteRemovesTasksAndTheirSelections) {
  AddProject("p1");
  AddAsset("a1", "p1");
  Link("p1", "a1");
  AddConversation("c1", "p1");
  AddConversation("c2", "p1");
  auto t1 = Task("t1", "p1", "completed");
  t1.conversation_id = "c1";
  Put(t1);
  auto t2 = Task("t2", "p1", "completed");
  t2.conversation_id = "c2";
  Put(t2);
  // Both selections point at the same asset and differ in their source task, so removing
  // selections by asset would wrongly take sel-t2 as well.
  for (const char* task : {"t1", "t2"}) {
    repository::generationstore::ProjectSelectedAssetModel sel;
    sel.id = std::string("sel-") + task;
    sel.project_id = "p1";
    sel.resource_type = "character";
    sel.resource_id = task;
    sel.asset_id = "a1";
    sel.source_task_id = task;
    PLUVO_ASSERT_OK(repo_->UpsertProjectSelectedAsset(ctx_, sel));
  }
  // Gives t1 an asset row to lose; without it the count of zero below would prove nothing.
  PLUVO_ASSERT_OK(repo_->ReplaceGenerationTaskAssetRows(ctx_, "t1", {{"t1", 0, "a1"}}));

  auto deleted = store_->DeleteConversation(ctx_, "c1");
  PLUVO_ASSERT_OK(deleted);
  EXPECT_TRUE(*deleted);
  // Task and asset rows must be gone altogether, while the selection is counted with deleted_at IS
  // NULL, so one that is only marked as deleted passes too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_tasks WHERE id = 't1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_task_assets WHERE task_id = 't1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_selected_assets WHERE id = 'sel-t1' AND "
                  "deleted_at IS NULL"),
            0);
  // The other conversation keeps its task and selection.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_tasks WHERE id = 't2'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_selected_assets WHERE id = 'sel-t2' AND "
                  "deleted_at IS NULL"),
            1);

  // Deleting again succeeds with false: the result tells whether there was something to delete.
  deleted = store_->DeleteConversation(ctx_, "c1");
  PLUVO_ASSERT_OK(deleted);
  EXPECT_FALSE(*deleted);
  // A blank id is an error and not a plain false.
  EXPECT_EQ(store_->DeleteConversation(ctx_, " ").error().Message(),
            "generation conversation id is required");
  // An account view fails where the unbound one answers false.
  EXPECT_TRUE(repository::IsRecordNotFound(
      store_->ForAccount("acct-1").DeleteConversation(ctx_, "c1").error()));
}

TEST_P(ConversationStoreTest, TaskWriteCreatesItsConversationOnce) {
  AddProject("p1");
  GenerationTaskRecord task{.id = "t1", .conversation_id = "conversation-studio-image-default",
                            .kind = "image"};
  // Called directly, as the method takes no lock itself and no other thread is at work here.
  PLUVO_ASSERT_OK(store_->EnsureTaskConversationLocked(ctx_, *repo_, task));
  // The second call finds the row and returns without writing.
  PLUVO_ASSERT_OK(store_->EnsureTaskConversationLocked(ctx_, *repo_, task));
  auto got = store_->GetConversation(ctx_, "conversation-studio-image-default");
  PLUVO_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  // The task has no project; the scope comes from its default id, whose kind matches.
  EXPECT_EQ((*got)->scope_id, "studio");
  // A conversation created by a task write starts without a title.
  EXPECT_EQ((*got)->title, "");
  EXPECT_TRUE((*got)->is_default);

  // "session-1" is no default id, so the task's project now decides the scope.
  task.conversation_id = "session-1";
  task.project_id = "p1";
  PLUVO_ASSERT_OK(store_->EnsureTaskConversationLocked(ctx_, *repo_, task));
  got = store_->GetConversation(ctx_, "session-1");
  PLUVO_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->scope_id, "project-p1");
}

TEST_P(ConversationStoreTest, AccountViews) {
  // A blank account does not stand for the unbound store: both calls tried on it answer "not
  // found".
  Service blank = store_->ForAccount("  ");
  EXPECT_TRUE(repository::IsRecordNotFound(blank.CheckTaskIdentity(ctx_, "t1")));
  EXPECT_TRUE(repository::IsRecordNotFound(blank.ListConversations(ctx_, "", "").error()));

  // The project belongs to acct-1, which makes acct-2 the outsider in the checks below.
  AddProject("p1", repository::projects::kStorageModeDocumentDB, "acct-1");
  Service one = store_->ForAccount("acct-1");
  Service two = store_->ForAccount("acct-2");
  PLUVO_ASSERT_OK(one.UpsertConversation(
      ctx_, {.id = "c1", .scope_id = "project-p1", .kind = "image"}));
  // Workspace-wide conversations do not exist in account mode.
  EXPECT_TRUE(repository::IsRecordNotFound(
      one.UpsertConversation(ctx_, {.id = "c2", .scope_id = "studio", .kind = "image"})));
  // Listing hides another account's conversation behind an empty result, while asking for it by id
  // below gives "not found".
  auto seen = two.ListConversations(ctx_, "", "");
  PLUVO_ASSERT_OK(seen);
  EXPECT_TRUE(seen->empty());
  EXPECT_TRUE(repository::IsRecordNotFound(two.CheckConversationIdentity(ctx_, "c1")));
  PLUVO_EXPECT_OK(one.CheckConversationIdentity(ctx_, "c1"));
  auto id = one.NewID("attempt");
  PLUVO_ASSERT_OK(id);
  // The prefix and its hyphen take 8 characters and the rest 16, 24 in all.
  EXPECT_EQ(id->size(), std::string("attempt-").size() + 16);
  EXPECT_NE(*id, *one.NewID("attempt"));
}

// Runs the TEST_P cases of this fixture once per engine, with EngineName supplying the name
// suffix.
INSTANTIATE_TEST_SUITE_P(Engines, ConversationStoreTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::tasks
