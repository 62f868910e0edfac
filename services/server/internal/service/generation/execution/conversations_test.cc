/*
 * Exercises the coordinator's conversation calls: default ids, reservations, listing, creation,
 * account separation, deletion and resolution. The tests plant or clear entries in
 * coordinator_->state() under its mutex, so a conflict with work in flight arises on one thread
 * and in a fixed order. The context a reservation returns is passed into the next call to nest
 * reservations, and the release functions are run before a test expects the workspace to be idle.
 * Account rules are tested through ForAccount views, which share that state. Rows written directly
 * through store_ go around the coordinator's own checks and fences.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/execution/coordinator_test_support.h"
#include "services/server/internal/service/generation/transcripts/transcripts.h"

namespace pluvo::service::generation::execution {
namespace {

namespace dg = domain::generationrecords;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Only the workspace root: conversations need nothing else of the media library.
class RootOnlyMedia : public transcripts::TranscriptMedia {
 public:
  explicit RootOnlyMedia(std::string root) : root_(std::move(root)) {}
  std::string WorkspaceRoot() const override { return root_; }
  // Answers an error and not an empty success, so a conversation path that began to save text
  // would surface here instead of going on with a made-up result.
  Result<std::string> SaveText(std::string_view, std::string_view,
                               const transcripts::TranscriptTextOptions&) const override {
    return Error("not saved");
  }

 private:
  std::string root_;
};

// Searches the whole tree, so callers need not know how transcripts are nested. The name must
// equal the last path component exactly: a/s1 and b/s1 give 2 for "s1", while a plain file s1 or a
// directory s10 adds nothing. A root that does not exist makes the iterator throw.
int DirectoriesNamed(const std::string& root, const std::string& name) {
  int found = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_directory() && entry.path().filename() == name) ++found;
  }
  return found;
}

class ConversationTest : public testing::CoordinatorDatabaseTest {
 protected:
  // Writes through the store and not through CreateGenerationConversation, so none of the
  // coordinator's request checks run. That is what lets a test store a row under a default id.
  void AddStudioConversation(const std::string& id, const std::string& kind = "image") {
    PLUVO_ASSERT_OK(store_->UpsertConversation(
        ctx_, {.id = id, .scope_id = "studio", .kind = kind, .title = id}));
  }
  // Takes the state's mutex itself, so it must not be called with that mutex held. It looks up
  // with find because operator[] would leave an empty entry behind, and WorkspaceBusy counts a
  // non-empty table as work in flight.
  size_t Reservations(const std::string& id) {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    auto it = coordinator_->state().conversation_preparations.find(id);
    return it == coordinator_->state().conversation_preparations.end() ? 0 : it->second.size();
  }
  // The context decides the answer: it carries the reservation to be checked, so the same id can
  // pass with one context and fail with another.
  Error CheckWrite(const Context& ctx, const std::string& id) {
    GenerationCoordinator::Lock lock(coordinator_->state().mu);
    return coordinator_->CheckPluginConversationLocked(ctx, id);
  }
};

TEST(DefaultConversationIDTest, BlankScopeIsTheStudio) {
  EXPECT_EQ(DefaultConversationID("", "video"), "conversation-studio-video-default");
  // Blanks around the scope are dropped, so a padded scope and the plain one lead to the same
  // default conversation.
  EXPECT_EQ(DefaultConversationID(" project-p1 ", "image"),
            "conversation-project-p1-image-default");
}

TEST_P(ConversationTest, ABlankIdReservesNothing) {
  // Two blanks count as no id. The call still succeeds and hands back a release that can be run,
  // so a caller needs no special case for requests without a conversation.
  auto held = coordinator_->PrepareConversation(ctx_, "  ", std::nullopt);
  PLUVO_ASSERT_OK(held);
  EXPECT_TRUE(coordinator_->state().conversation_preparations.empty());
  held->release();
  // False here means that the in-flight tables are empty, no task row is active and the runtime
  // reports no work.
  EXPECT_EQ(coordinator_->WorkspaceBusy(ctx_).first, false);
}

TEST_P(ConversationTest, AReservationIsRefusedWhileTheConversationIsDeletedOrTheServiceCloses) {
  AddStudioConversation("c1");
  {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    // The presence of the key is the fence, so a default-constructed value is enough to look like
    // a delete in progress.
    coordinator_->state().conversation_mutations["c1"] = {};
  }
  auto deleting = coordinator_->PrepareConversation(ctx_, "c1", std::nullopt);
  ASSERT_FALSE(deleting.ok());
  EXPECT_TRUE(Is(deleting.error(), ErrConversationChanged()));
  {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    // With the fence gone, the next refusal can come only from comparing the expected record with
    // the stored one.
    coordinator_->state().conversation_mutations.clear();
  }
  // Same id but another creation time: this is how a caller's record looks once its conversation
  // was deleted and created again.
  GenerationConversationRecord stale{.id = "c1", .created_at = "2001-01-01T00:00:00Z"};
  auto replaced = coordinator_->PrepareConversation(ctx_, "c1", stale);
  ASSERT_FALSE(replaced.ok());
  // This is the text of ErrConversationChanged, the same error as for a delete in progress.
  EXPECT_EQ(replaced.error().Message(), "生成会话正在删除或已经改变，请重新选择会话");

  PLUVO_ASSERT_OK(coordinator_->Close(ctx_));
  // Closing stays set after Close returns. The refusal is ErrConversationChanged here and not
  // ErrClosing, so callers handle one error for every refused reservation.
  auto closing = coordinator_->PrepareConversation(ctx_, "c1", std::nullopt);
  ASSERT_FALSE(closing.ok());
  EXPECT_TRUE(Is(closing.error(), ErrConversationChanged()));
}

TEST_P(ConversationTest, NestedReservationsShareTheOuterOneUnlessTheConversationChanged) {
  // Reserved before the conversation existed: once it exists it gets a reservation of its own.
  auto outer = coordinator_->PrepareConversation(ctx_, "c1", std::nullopt);
  PLUVO_ASSERT_OK(outer);
  AddStudioConversation("c1");
  // The outer context carries a reservation made while no record existed, which cannot vouch for
  // the record stored since. A second entry is therefore added instead of sharing the first.
  auto inner = coordinator_->PrepareConversation(outer->ctx, "c1", std::nullopt);
  PLUVO_ASSERT_OK(inner);
  EXPECT_EQ(Reservations("c1"), 2u);
  auto covered = coordinator_->PrepareConversation(inner->ctx, "c1", std::nullopt);
  PLUVO_ASSERT_OK(covered);
  EXPECT_EQ(Reservations("c1"), 2u) << "the existing conversation is already reserved";
  PLUVO_EXPECT_OK(CheckWrite(inner->ctx, "c1"));

  // Deleted and created again: the reservation of the old one no longer holds.
  PLUVO_ASSERT_OK(store_->DeleteConversation(ctx_, "c1"));
  // The far creation time makes this record differ from the first c1 for certain. Both steps go
  // straight to the store, since the coordinator's own delete would have cancelled the
  // reservations that are to be tested.
  PLUVO_ASSERT_OK(store_->UpsertConversation(ctx_, {.id = "c1",
                                                    .scope_id = "studio",
                                                    .kind = "image",
                                                    .title = "again",
                                                    .created_at = "2099-01-01T00:00:00Z"}));
  // The nested call compares the reservation in the context with the stored record again, so
  // holding one does not carry over to a successor with the same id.
  auto again = coordinator_->PrepareConversation(inner->ctx, "c1", std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrConversationChanged()));
  EXPECT_TRUE(Is(CheckWrite(inner->ctx, "c1"), ErrConversationChanged()));
  PLUVO_EXPECT_OK(CheckWrite(ctx_, "c1")) << "a write that reserved nothing is not refused";

  covered->release();
  inner->release();
  inner->release();  // a second call does nothing
  // Of the two entries only the outer one is left: 2 - 1 = 1. Had the shared reservation or the
  // repeated release removed an entry of its own, the count would be 0.
  EXPECT_EQ(Reservations("c1"), 1u);
  outer->release();
  EXPECT_EQ(Reservations("c1"), 0u);
  EXPECT_FALSE(coordinator_->WorkspaceBusy(ctx_).first);
}

TEST_P(ConversationTest, AnotherAccountsReservationRefusesTheConversation) {
  AddProject("p1", repository::projects::kStorageModeDocumentDB, "alice");
  GenerationCoordinator alice = coordinator_->ForAccount("alice");
  GenerationCoordinator bob = coordinator_->ForAccount("bob");
  auto held = alice.PrepareConversation(ctx_, "c1", std::nullopt);
  PLUVO_ASSERT_OK(held);
  // No record c1 is stored and none is expected, so Alice's live entry in the shared table is what
  // refuses Bob.
  auto refused = bob.PrepareConversation(ctx_, "c1", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrConversationChanged()));
  held->release();
}

TEST_P(ConversationTest, ListingLeavesOutTheDefaultConversations) {
  AddStudioConversation(DefaultConversationID("studio", "image"));
  AddStudioConversation("c1");
  AddStudioConversation("v1", "video");
  // Three rows are stored and one comes back: the default id is left out, and v1 is missing
  // because a blank kind lists images. The padded scope is trimmed before it is matched.
  auto listed = coordinator_->ListGenerationConversations(" studio ", "");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "c1");
}

TEST_P(ConversationTest, CreatingChecksTheRequestAndUpdatesAnExistingId) {
  struct Case {
    const char* name;
    dg::CreateGenerationConversationRequest request;
    std::string message, kind;
  } cases[] = {
      {"no kind", {.kind = " ", .title = "t"}, "generation kind is required", "invalid_input"},
      {"unknown kind",
       {.kind = "3d", .title = "t"},
       "unsupported generation kind",
       "invalid_input"},
      {"no title",
       {.kind = "image", .title = " "},
       "generation conversation title is required",
       "invalid_input"},
      {"bad id",
       {.id = "///", .kind = "image", .title = "t"},
       "generation conversation id is invalid",
       "invalid_input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = coordinator_->CreateGenerationConversation(c.request);
    ASSERT_FALSE(refused.ok());
    // Both the text and the error kind are part of the contract, so a change of either fails the
    // case.
    EXPECT_EQ(refused.error().Message(), c.message);
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), c.kind);
  }

  // The studio's conversations get their transcript directory below the workspace root.
  testsupport::TempDir workspace("conversations");
  // A separate coordinator with its own state over the same store. Its transcripts write below the
  // temporary directory, where they can be counted.
  GenerationCoordinator studio({.store = store_,
                                .transcripts = std::make_shared<const transcripts::Transcripts>(
                                    std::make_shared<RootOnlyMedia>(workspace.path()))});
  // Needed before use: it sets the root context, and the empty error marks the runtime as opened.
  studio.Install(runtime_, Error());
  // Without an id or scope, the coordinator makes up a "session-" id and files the conversation
  // under the studio. The title is stored trimmed.
  auto fresh = studio.CreateGenerationConversation({.kind = "image", .title = " First "});
  PLUVO_ASSERT_OK(fresh);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(fresh->id.rfind("session-", 0), 0u) << fresh->id;
  EXPECT_EQ(fresh->scope_id, "studio");
  EXPECT_EQ(fresh->title, "First");
  EXPECT_FALSE(fresh->created_at.empty());

  // An id that is already stored is updated in place. The creation time must survive, because
  // reservations use it to tell a renamed conversation from a recreated one.
  auto renamed = studio.CreateGenerationConversation(
      {.id = fresh->id, .scope_id = "studio", .kind = "video", .title = "Second"});
  PLUVO_ASSERT_OK(renamed);
  EXPECT_EQ(renamed->kind, "video");
  EXPECT_EQ(renamed->title, "Second");
  EXPECT_EQ(renamed->created_at, fresh->created_at);
  // One directory per kind the stored record had: the image it was made as, the video it
  // became.
  EXPECT_EQ(DirectoriesNamed(workspace.path(), fresh->id), 2);

  AddProject("p1", repository::projects::kStorageModeDocumentDB);
  auto in_project = studio.CreateGenerationConversation(
      {.scope_id = "project-p1", .kind = "image", .title = "Project"});
  PLUVO_ASSERT_OK(in_project);
  EXPECT_EQ(DirectoriesNamed(workspace.path(), in_project->id), 0)
      << "a project's conversation keeps no transcript";
}

TEST_P(ConversationTest, TheWebTargetCreatesOnlyImageAndVideoConversationsInProjects) {
  AddProject("p1", repository::projects::kStorageModeDocumentDB, "alice");
  // The restriction comes with the account view: the unbound coordinator accepts studio
  // conversations.
  GenerationCoordinator alice = coordinator_->ForAccount("alice");
  struct Case {
    std::string scope, kind;
  } refused_cases[] = {
      {"studio", "image"}, {"", "video"}, {"project-p1", "text"}, {"project-p1", " image "}};
  // The last case shows that the kind is compared as given: " image " is refused although it would
  // be a valid kind once trimmed.
  for (const Case& c : refused_cases) {
    SCOPED_TRACE(c.scope + "/" + c.kind);
    auto refused =
        alice.CreateGenerationConversation({.scope_id = c.scope, .kind = c.kind, .title = "t"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "Web 仅支持项目内图片和视频会话");
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), "denied");
  }
  auto created =
      alice.CreateGenerationConversation({.scope_id = "project-p1", .kind = "video", .title = "t"});
  PLUVO_ASSERT_OK(created);
  EXPECT_EQ(created->scope_id, "project-p1");
}

TEST_P(ConversationTest, AnAccountsClashesAreConflictsAndWhatItCannotSeeIsMissing) {
  AddProject("p1", repository::projects::kStorageModeDocumentDB, "alice");
  AddProject("p2", repository::projects::kStorageModeDocumentDB, "alice");
  AddProject("q1", repository::projects::kStorageModeDocumentDB, "bob");
  GenerationCoordinator alice = coordinator_->ForAccount("alice");
  GenerationCoordinator bob = coordinator_->ForAccount("bob");
  // Ids are shared by all accounts, so this one blocks Alice's use of c-bob below even though she
  // cannot see the conversation.
  PLUVO_ASSERT_OK(bob.CreateGenerationConversation(
      {.id = "c-bob", .scope_id = "project-q1", .kind = "image", .title = "Bob's"}));
  PLUVO_ASSERT_OK(alice.CreateGenerationConversation(
      {.id = "c-alice", .scope_id = "project-p1", .kind = "image", .title = "Alice's"}));

  struct Case {
    const char* name;
    std::string id, scope;
    std::string message, kind;
  } cases[] = {
      {"an id bob holds", "c-bob", "project-p1", "generation conversation id is already in use",
       "conflict"},
      {"an id that cleans to one bob holds", "c bob", "project-p1",
       "generation conversation id is already in use", "conflict"},
      {"bob's project", "c-new", "project-q1", "project \"q1\" not found", "not_found"},
      {"nobody's project", "c-new", "project-zz", "project \"zz\" not found", "not_found"},
      {"her id in another of her projects", "c-alice", "project-p2",
       "generation conversation ownership is immutable", "conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is cleaned before the clash is looked for: "c bob" becomes "c-bob". The title "Taken"
    // would show up in the lists below if a refused call had still written something.
    auto refused = alice.CreateGenerationConversation(
        {.id = c.id, .scope_id = c.scope, .kind = "image", .title = "Taken"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), c.message);
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), c.kind);
  }
  // Another account's conversation and one that does not exist get the same answer, false without
  // an error.
  for (const char* id : {"c-bob", "c-none"}) {
    SCOPED_TRACE(id);
    auto deleted = alice.DeleteGenerationConversation(id);
    PLUVO_ASSERT_OK(deleted);
    EXPECT_FALSE(*deleted);
  }

  // Bob's conversation and alice's own are as they were.
  auto bobs = bob.ListGenerationConversations("project-q1", "image");
  PLUVO_ASSERT_OK(bobs);
  ASSERT_EQ(bobs->size(), 1u);
  EXPECT_EQ((*bobs)[0].title, "Bob's");
  // In an account view a blank scope does not mean the studio: it lists the account's project
  // conversations. The scope is still project-p1, so the refused move to p2 changed nothing.
  auto hers = alice.ListGenerationConversations("", "image");
  PLUVO_ASSERT_OK(hers);
  ASSERT_EQ(hers->size(), 1u);
  EXPECT_EQ((*hers)[0].scope_id, "project-p1");
}

TEST_P(ConversationTest, DeletingWaitsForNoTaskOperationAndTakesTheTasksAlong) {
  AddStudioConversation("c1");
  GenerationTaskRecord task = Running("t1");
  task.conversation_id = "c1";
  // The row is terminal, so the refusals below rest on the planted mutation and on the runtime's
  // execution, not on the row's status.
  task.status = "completed";
  PLUVO_ASSERT_OK(store_->Upsert(task));
  {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    coordinator_->state().mutations["t1"] = {};
  }
  // A mutation held on one of the tasks is answered with an error at once, and the delete does not
  // wait for it.
  auto busy = coordinator_->DeleteGenerationConversation("c1");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(), "请先等待任务操作退出，再删除会话");
  {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    coordinator_->state().mutations.clear();
    // A refused delete has to take its own fence away again. If it stayed, every later reservation
    // of c1 would be refused.
    EXPECT_TRUE(coordinator_->state().conversation_mutations.empty()) << "the delete let go";
  }

  // A task whose execution may still run at the provider keeps the conversation.
  {
    // The runtime's tables have a mutex of their own, apart from the coordinator's.
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->routes["route"] = generationengine::ModelRoute{.id = "route", .async = true};
    // The execution is what counts: it is still running and holds a slot, although the task row
    // already says completed.
    runtime_->executions[tasks::ExecutionID(task)].status = "running";
    runtime_->executions[tasks::ExecutionID(task)].slot_held = true;
  }
  auto remote = coordinator_->DeleteGenerationConversation("c1");
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().Message(), "请先等待远端任务结束或核实不确定的提交，再删除记录");
  {
    std::lock_guard<std::mutex> lock(runtime_->mu);
    // Both have to change, since an execution counts as settled only when it is terminal and has
    // given its slot back.
    runtime_->executions[tasks::ExecutionID(task)].status = "completed";
    runtime_->executions[tasks::ExecutionID(task)].slot_held = false;
  }
  EXPECT_THAT(coordinator_->DeleteGenerationConversation("c1"), testsupport::IsOkAndHolds(true));
  EXPECT_FALSE(store_->Get("t1")->second);
  // Deleting again is no error: false says that there was nothing left to delete.
  EXPECT_THAT(coordinator_->DeleteGenerationConversation("c1"), testsupport::IsOkAndHolds(false));
}

TEST_P(ConversationTest, ResolvingWithAndWithoutTheScopeFilter) {
  AddStudioConversation("c1");
  AddStudioConversation("v1", "video");
  // An empty error means that the case must succeed. Without the filter a missing id is still
  // resolved: a default id is kept under the requested scope, while any other id is read as a
  // scope, so "agent" with kind video becomes conversation-agent-video-default in scope agent.
  // With the filter, the missing "s9" is an error. A kind that differs from the stored one is
  // refused even without the filter.
  struct Case {
    const char* name;
    std::string id, scope, kind;
    bool filter;
    std::string want_id, want_scope, error;
  } cases[] = {
      {"stored", "c1", "", "image", true, "c1", "studio", ""},
      {"no id", "", " agent ", "", true, "conversation-agent-image-default", "agent", ""},
      {"other scope", "c1", "agent", "image", true, "", "",
       "generation conversation scope does not match request scope"},
      {"other kind", "c1", "studio", "video", false, "", "",
       "generation conversation kind does not match request kind"},
      {"no kind: the stored one's", "v1", "studio", " ", true, "v1", "studio", ""},
      {"unknown kind", "c1", "studio", "3d", true, "", "", "unsupported generation kind"},
      {"missing, filtered", "s9", "studio", "image", true, "", "",
       "generation conversation not found"},
      {"missing default id", "conversation-agent-image-default", "studio", "image", false,
       "conversation-agent-image-default", "studio", ""},
      {"missing session id", "agent", "studio", "video", false, "conversation-agent-video-default",
       "agent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved =
        coordinator_->ResolveConversationWithScopeFilter(c.id, c.scope, c.kind, c.filter);
    if (!c.error.empty()) {
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error().Message(), c.error);
      // A refused case holds no record, so the checks below must not run for it.
      continue;
    }
    PLUVO_ASSERT_OK(resolved);
    EXPECT_EQ(resolved->id, c.want_id);
    EXPECT_EQ(resolved->scope_id, c.want_scope);
  }
}

// Runs every TEST_P above once for each engine, so a difference between the engines shows up under
// the engine's name.
INSTANTIATE_TEST_SUITE_P(Engines, ConversationTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
