// Conversations and selected assets through the service: the project write rule in front
// of every write, and the selected-asset component bound to the service's write rule,
// task store and account.
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Adds no state of its own; the service, guard and context come from the shared fixture, and the
// separate name lets the suite at the end run these tests once per storage engine.
class ConversationOperationsTest : public testing::GenerationServiceTest {};

// Tries all three conversation writes against one read-only project and then lists it, because a
// denial alone would not show that the store was left untouched.
TEST_P(ConversationOperationsTest, WritesIntoAReadOnlyProjectAreDeniedBeforeTheyHappen) {
  AddProject("ro1");
  Conversation("conv-ro", "project-ro1");
  // The guard knows the project as ro1 while the conversation's scope is project-ro1, so a denial
  // also proves that the service worked out the project from the scope.
  guard_.ReadOnly("ro1");

  // This request has no conversation id, so the scope it names is all that can lead the write rule
  // to the project.
  Result<tasks::GenerationConversationRecord> created = service_->CreateGenerationConversation(
      {.scope_id = "project-ro1", .kind = "image", .title = "Storyboard"});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(dg::ErrorKindOf(created.error()), "denied");
  // Only the conversation's stored scope names the read-only project.
  Result<tasks::GenerationConversationRecord> renamed = service_->CreateGenerationConversation(
      {.id = "conv-ro", .scope_id = "studio", .kind = "image", .title = "Renamed"});
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(dg::ErrorKindOf(renamed.error()), "denied");

  // Deletion takes nothing but an id, so the project has to come from the stored conversation.
  Result<bool> deleted = service_->DeleteGenerationConversation("conv-ro");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(dg::ErrorKindOf(deleted.error()), "denied");
  // Listing does not pass the write rule, so it works on a read-only project. One row with its
  // first title means the refused create added nothing, the rename changed nothing and the delete
  // removed nothing.
  Result<GenerationConversationsResponse> listed =
      service_->ListGenerationConversations("project-ro1", "image");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->conversations.size(), 1u);
  EXPECT_EQ(listed->conversations[0].id, "conv-ro");
  EXPECT_EQ(listed->conversations[0].title, "Conversation conv-ro");
}

// Follows one conversation through its life with no project involved. It is stored under the scope
// studio but listed with an empty scope, which shows that an empty scope reads the studio's
// conversations.
TEST_P(ConversationOperationsTest, ConversationsAreCreatedListedAndDeleted) {
  Result<tasks::GenerationConversationRecord> created = service_->CreateGenerationConversation(
      {.id = "conv-1", .scope_id = "studio", .kind = "video", .title = "Clips"});
  PLUVO_ASSERT_OK(created);
  EXPECT_EQ(created->id, "conv-1");
  Result<GenerationConversationsResponse> listed =
      service_->ListGenerationConversations("", "video");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->conversations.size(), 1u);
  Result<bool> deleted = service_->DeleteGenerationConversation("conv-1");
  PLUVO_ASSERT_OK(deleted);
  EXPECT_TRUE(*deleted);
  listed = service_->ListGenerationConversations("", "video");
  PLUVO_ASSERT_OK(listed);
  EXPECT_TRUE(listed->conversations.empty());
}

// Walks the selected-asset calls through their outcomes in turn: denied, invalid, unknown source,
// listing per view, and deletion of an id that does not exist. Each refusal is told apart by its
// kind, since all of them arrive as errors.
TEST_P(ConversationOperationsTest, SelectedAssetsGoThroughTheServicesWriteRuleAndStore) {
  AddProject("ro1");
  guard_.ReadOnly("ro1");
  Result<dg::UpdateSelectedGenerationAssetResponse> refused =
      service_->UpdateSelectedGenerationAsset(
          ctx_, "ro1", {.resource_type = "character", .resource_id = "s1", .media_asset_id = "a1"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(dg::ErrorKindOf(refused.error()), "denied");

  // Two spaces count as no project. The request also names no resource id and no source, yet the
  // answer is about the project.
  Result<dg::UpdateSelectedGenerationAssetResponse> no_project =
      service_->UpdateSelectedGenerationAsset(ctx_, "  ", {.resource_type = "character"});
  ASSERT_FALSE(no_project.ok());
  EXPECT_EQ(dg::ErrorKindOf(no_project.error()), "invalid_input");
  EXPECT_EQ(no_project.error().Message(), "project id is required");

  AddProject("p1");
  // p1 is writable, so this request gets past the write rule and fails on its task id, which names
  // no stored task.
  Result<dg::UpdateSelectedGenerationAssetResponse> unknown_source =
      service_->UpdateSelectedGenerationAsset(
          ctx_, "p1", {.resource_type = "character", .resource_id = "s1", .task_id = "nope"});
  ASSERT_FALSE(unknown_source.ok());
  EXPECT_EQ(dg::ErrorKindOf(unknown_source.error()), "not_found");

  // An account view lists through the account's task store: its own project only.
  AddProject("w1", repository::projects::kStorageModeDocumentDB, "acct-1");
  // ForAccount returns a separate view by value and leaves service_ without an account, so both
  // can be compared in the table below.
  const GenerationService account = service_->ForAccount("acct-1");
  struct Listing {
    const GenerationService* view;
    const char* project;
    bool readable;
  } listings[] = {{service_.get(), "p1", true}, {&account, "w1", true}, {&account, "p1", false}};
  for (const Listing& l : listings) {
    SCOPED_TRACE(std::string(l.view->account_id()) + " " + l.project);
    Result<dg::SelectedGenerationAssetsResponse> listed =
        l.view->ListSelectedGenerationAssets(l.project, {});
    ASSERT_EQ(listed.ok(), l.readable) << (listed.ok() ? "" : listed.error().Message());
    if (listed.ok()) {
      EXPECT_TRUE(listed->assets.empty());
    }
  }
  // Deleting an id that is not there is a success holding false, not a not_found error, so the
  // status and the value are checked separately.
  Result<bool> deleted = service_->DeleteSelectedGenerationAsset("p1", "selected-none");
  PLUVO_ASSERT_OK(deleted);
  EXPECT_FALSE(*deleted);
  // Under an account an id no selection has deletes nothing, without the write rule.
  AddProject("w-ro", repository::projects::kStorageModeDocumentDB, "acct-1");
  guard_.ReadOnly("w-ro");
  // Here the account travels in the context instead of in a view, so this call runs on the plain
  // service_.
  Result<bool> deleted_for_account = service_->DeleteSelectedGenerationAssetContext(
      domain::WithAccount(ctx_, "acct-1"), "w-ro", "selected-none");
  PLUVO_ASSERT_OK(deleted_for_account);
  EXPECT_FALSE(*deleted_for_account);
}

// Checks how a session id becomes the scope that preferences are kept under. The project ids
// themselves begin with "project-", so their scopes carry the prefix twice: project-a1 has the
// scope project-project-a1.
TEST_P(ConversationOperationsTest, AnAccountsConversationNamesThePreferencesOfItsScope) {
  AddProject("project-a1", repository::projects::kStorageModeDocumentDB, "acct-1");
  AddProject("project-b1", repository::projects::kStorageModeDocumentDB, "acct-2");
  const GenerationService mine = service_->ForAccount("acct-1");
  const GenerationService theirs = service_->ForAccount("acct-2");
  // Stored through the execution component directly, since the service's own method would put the
  // project write rule in front of the insert.
  PLUVO_ASSERT_OK(mine.Execution().CreateGenerationConversation(
      {.id = "conv-a", .scope_id = "project-project-a1", .kind = "image", .title = "A"}));
  PLUVO_ASSERT_OK(mine.Execution().CreateGenerationConversation(
      {.id = "conv-v", .scope_id = "project-project-a1", .kind = "video", .title = "V"}));
  PLUVO_ASSERT_OK(theirs.Execution().CreateGenerationConversation(
      {.id = "conv-b", .scope_id = "project-project-b1", .kind = "image", .title = "B"}));

  // An image conversation gives its bare scope, while a video one adds a suffix: conv-v in
  // project-project-a1 gives project-project-a1:video. Spaces around the id are ignored, and names
  // that are already scopes, such as agent:video, come back unchanged.
  struct Case {
    const GenerationService* view;
    std::string session;
    std::string scope;  // empty: not found
  } cases[] = {
      {&mine, " conv-a ", "project-project-a1"},
      {&mine, "conv-v", "project-project-a1:video"},
      {&mine, "conv-b", ""},
      {&mine, "conv-none", ""},
      {&mine, "studio", "studio"},
      {&mine, "agent:video", "agent:video"},
      {&mine, "project-a1", "project-project-a1"},
      // Without an account a session id is read as a scope, whatever it names.
      {service_.get(), "conv-a", "conv-a"},
      {service_.get(), "project-a1", "project-project-a1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.view->account_id()) + " " + c.session);
    Result<std::string> scope = c.view->PreferenceScopeForSession(ctx_, c.session);
    // conv-b belongs to the other account and conv-none to nobody, yet both must give the same
    // kind and message, so an account cannot learn that another's conversation exists.
    if (c.scope.empty()) {
      ASSERT_FALSE(scope.ok()) << *scope;
      EXPECT_EQ(dg::ErrorKindOf(scope.error()), "not_found");
      EXPECT_EQ(scope.error().Message(), "generation session not found");
      continue;
    }
    PLUVO_ASSERT_OK(scope);
    EXPECT_EQ(*scope, c.scope);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ConversationOperationsTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
