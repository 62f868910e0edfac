// The access rules of the service: the project write rule with the stored scope of a
// conversation, the task write rule, the workspace admission without and with a hook, and
// the account views the context chooses.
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

// The fixture adds nothing to its base; it gives the suite below a type of its own to run on each
// engine.
class WriteRulesTest : public testing::GenerationServiceTest {};

TEST_P(WriteRulesTest, ProjectWritesFollowTheProjectTheScopeAndTheStoredConversation) {
  AddProject("ro1");
  AddProject("rw1");
  guard_.ReadOnly("ro1");
  Conversation("conv-ro", "project-ro1");
  Conversation("conv-rw", "project-rw1");
  // The rule checks the project, then the project of the scope, then the scope stored with the
  // conversation. For conv-ro sent with rw1 and project-rw1, the first two pass and the stored
  // scope project-ro1 denies the write, so a request cannot get round the rule by claiming another
  // scope. An unknown conversation has no stored scope and passes.
  struct Case {
    const char* name;
    const char* project;
    const char* scope;
    const char* conversation;
    bool denied;
  } cases[] = {
      {"a writable project", "rw1", "studio", "", false},
      {"a read-only project", "ro1", "", "", true},
      {"a read-only scope", "", "project-ro1", "", true},
      {"a conversation stored in a read-only project", "rw1", "project-rw1", "conv-ro", true},
      {"a conversation stored in a writable project", "", "project-ro2", "conv-rw", false},
      {"an unknown conversation", "", "studio", "conv-unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = service_->RequireProjectWrite(c.project, c.scope, c.conversation);
    if (!c.denied) {
      PLUVO_EXPECT_OK(err);
      continue;
    }
    EXPECT_EQ(dg::ErrorKindOf(err), "denied");
    // Every denied case names ro1, including the one that claims rw1, which shows which of the
    // checks refused.
    EXPECT_EQ(err.Message(), "project is read-only: ro1");
  }
}

TEST_P(WriteRulesTest, TaskWritesPassForUnknownTasksAndFollowTheTaskOtherwise) {
  AddProject("ro1");
  guard_.ReadOnly("ro1");
  Conversation("conv-ro", "project-ro1");
  tasks::GenerationTaskRecord task{.id = "generation-0000000000000001",
                                   .conversation_id = "conv-ro",
                                   .project_id = "ro1",
                                   .kind = "image",
                                   .route_id = "route",
                                   .prompt = "a boat",
                                   .status = "completed"};
  // The record goes straight into the store, which the service's write rule does not guard, so a
  // task can exist in a read-only project.
  PLUVO_ASSERT_OK(store_->Upsert(task));

  // The rule has nothing to check for a task that is not stored, so it passes and leaves the
  // answer about the missing task to the operation that follows.
  PLUVO_EXPECT_OK(service_->RequireTaskWrite("generation-ffffffffffffffff"));
  // The task's own project_id is checked first and already denies here; its conversation would be
  // looked at next.
  Error err = service_->RequireTaskWrite(task.id);
  EXPECT_EQ(dg::ErrorKindOf(err), "denied");
  EXPECT_EQ(err.Message(), "project is read-only: ro1");
  // The confirmation of a remote end is a task write: refused before the coordinator reads.
  Error confirm = service_->ConfirmPluginRemoteEnded(ctx_, task.id);
  EXPECT_EQ(dg::ErrorKindOf(confirm), "denied");
  EXPECT_EQ(confirm.Message(), "project is read-only: ro1");
}

TEST_P(WriteRulesTest, APreferenceOfAReadOnlyScopeIsDeniedBeforeAnythingElse) {
  guard_.ReadOnly("ro1");
  // The project ro1 was never added in this test: the guard decides by the id taken from the scope
  // project-ro1.
  Result<dg::GenerationPreferenceRecord> denied =
      service_->UpdateGenerationPreference(ctx_, {.scope_id = "project-ro1"});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(dg::ErrorKindOf(denied.error()), "denied");

  // This service has no preferences: the write rule passed, the missing service answers.
  Result<dg::GenerationPreferenceRecord> missing =
      service_->UpdateGenerationPreference(ctx_, {.scope_id = "project-rw1"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "generation preference service is nil");
}

TEST_P(WriteRulesTest, AdmissionWithoutAHookAlwaysSucceedsAndAHookAnswersUnchanged) {
  // Built with a task store alone, this service has no admission hook and hands out a lease that
  // does nothing when called.
  GenerationService unhooked = NewGenerationService({.tasks = store_});
  Result<WorkspaceLease> free = unhooked.BeginWorkspaceAdmission(ctx_);
  PLUVO_ASSERT_OK(free);
  (*free)();

  std::shared_ptr<testing::CountingAdmission> admission = admission_;
  Result<WorkspaceLease> lease = service_->BeginWorkspaceAdmission(ctx_);
  PLUVO_ASSERT_OK(lease);
  // Taking the lease counts at once, while the release is counted only when the lease itself is
  // called.
  EXPECT_EQ(admission->taken, 1);
  (*lease)();
  EXPECT_EQ(admission->released, 1);

  admission->refusal = dg::WrapError(dg::kErrorKindUnavailable, Error("runtime is closing"));
  Result<WorkspaceLease> refused = service_->BeginWorkspaceAdmission(ctx_);
  ASSERT_FALSE(refused.ok());
  // The hook's error must come back as it is. A further wrap could change the kind that callers
  // decide by.
  EXPECT_TRUE(refused.error().SameAs(admission->refusal));
}

TEST_P(WriteRulesTest, TheContextChoosesTheAccountView) {
  // A context without an account gives the shared view. Comparing addresses shows that it uses the
  // very same coordinator and not an equal copy.
  GenerationService shared = service_->ForContext(ctx_);
  EXPECT_FALSE(shared.AccountMode());
  EXPECT_EQ(&shared.Execution(), &service_->Execution());
  // An empty account id counts as no account, so it too leads to the shared coordinator.
  EXPECT_EQ(&service_->ForContext(domain::WithAccount(ctx_, "")).Execution(),
            &service_->Execution());

  GenerationService mine = service_->ForContext(domain::WithAccount(ctx_, "acct-1"));
  EXPECT_TRUE(mine.AccountMode());
  EXPECT_EQ(mine.account_id(), "acct-1");
  EXPECT_EQ(mine.Execution().account_id(), "acct-1");
  // Making the account view must leave the service it came from unchanged.
  EXPECT_EQ(service_->Execution().account_id(), "");
  // The account's conversations are its own: another account does not see them.
  AddProject("p1", repository::projects::kStorageModeDocumentDB, "acct-1");
  // The project belongs to acct-1, so the view of that account may create a conversation in it.
  PLUVO_ASSERT_OK(mine.Execution().CreateGenerationConversation(
      {.id = "conv-a", .scope_id = "project-p1", .kind = "image", .title = "Mine"}));
  // For another account the conversation is absent, not forbidden: the read succeeds and holds no
  // value.
  Result<std::optional<tasks::GenerationConversationRecord>> seen =
      store_->ForAccount("acct-2").GetConversation(ctx_, "conv-a");
  ASSERT_TRUE(seen.ok()) << seen.error().Message();
  EXPECT_FALSE(seen->has_value());
}

TEST_P(WriteRulesTest, ActiveTasksAreCountedByTheTaskService) {
  EXPECT_THAT(service_->CountActiveGenerationTasks(ctx_), testsupport::IsOkAndHolds(0));
  // Written directly to the store, so no run stands behind it: the stored status "running" alone
  // raises the count from 0 to 1.
  PLUVO_ASSERT_OK(store_->Upsert({.id = "generation-0000000000000002",
                                  .kind = "image",
                                  .route_id = "route",
                                  .prompt = "a boat",
                                  .status = "running"}));
  EXPECT_THAT(service_->CountActiveGenerationTasks(ctx_), testsupport::IsOkAndHolds(1));
}

INSTANTIATE_TEST_SUITE_P(Engines, WriteRulesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
