// The message entry over the fake studio plug-in running as a real child process: the
// queued answer, what the plug-in receives, and the refusals that must come before anything
// is admitted, resolved or stored.
#include <gtest/gtest.h>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/catalog/catalog_messages.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
namespace fake = generationplugins::testing;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

class MessageEntryTest : public testing::FakeStudioServiceTest {};

// The kind and the text of a refusal.
std::string Refusal(const Result<dg::GenerationMessageResponse>& answer) {
  // An unexpected success becomes text such as "answered queued", so a failed comparison shows
  // what happened instead of reading an error that is not there.
  if (answer.ok()) return "answered " + answer->status;
  return dg::ErrorKindOf(answer.error()) + ": " + answer.error().Message();
}

TEST_P(MessageEntryTest, AMessageWithoutKindOrRouteIsQueuedOnTheDefaultImageRoute) {
  // The route declares no parameters, so the runtime's preflight would refuse the reserved
  // key had it reached the provider request.
  dg::GenerationMessageRequest message{.prompt = "  a boat  ", .asset_title = " Harbour "};
  message.params["_quorvel_plugin_execution_id"] = json::Value(nlohmann::ordered_json("forged"));

  Result<dg::GenerationMessageResponse> answer =
      service_->CreateGenerationMessage(ctx_, std::move(message));
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->status, "queued");
  EXPECT_EQ(answer->message, "生成请求已进入队列，等待可用执行名额。");

  // The plug-in's polls answer "running" until the test releases it, so this answer came
  // before any result could exist.
  std::vector<tasks::GenerationTaskRecord> stored = StoredTasks();
  // A fatal assertion, because the lines below index the first task.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, answer->id);
  EXPECT_EQ(stored[0].kind, "image");
  // The message names neither kind nor route, so this covers both defaults: the kind becomes
  // image, and resolution then picks this route.
  EXPECT_EQ(stored[0].route_id, fake::kFakeImageAsync);
  EXPECT_EQ(stored[0].prompt, "a boat");
  EXPECT_TRUE(stored[0].assets.empty());

  // The task is submitted to the plug-in in the background after the answer, so the test has to
  // wait for the request to show up.
  ASSERT_TRUE(testsupport::Eventually([&] { return Requests("submit").size() == 1; }));
  const nlohmann::json input = Requests("submit")[0].at("input");
  EXPECT_EQ(input.at("Prompt"), "a boat");
  // The message sets none of these three, so the values checked are defaults filled in on the way
  // to the plug-in.
  EXPECT_EQ(input.at("OutputFormat"), "png");
  EXPECT_EQ(input.at("ResponseFormat"), "url");
  EXPECT_EQ(input.at("Watermark"), false);
  EXPECT_TRUE(input.at("Params").empty()) << input.at("Params").dump();
  // Searches the whole serialized request, so the reserved key would also be found outside Params.
  EXPECT_EQ(Requests("submit")[0].dump().find("_quorvel_"), std::string::npos)
      << Requests("submit")[0].dump();
}

TEST_P(MessageEntryTest, RouteRefusalsAreInvalidInputAndStoreNothing) {
  struct Case {
    const char* name;
    dg::GenerationMessageRequest message;
    // Written as "kind: text", the form Refusal produces, so each case pins both the error kind
    // and the exact message.
    std::string want;
  } cases[] = {
      {"text without a route, though a text route exists",
       {.kind = " Text ", .prompt = "a poem"},
       "invalid_input: 普通文本生成需要明确选择模型路由"},
      {"a family the route no longer has",
       {.route_id = fake::kFakeImageAsync, .family_id = "fake.studio.sketches", .prompt = "a boat"},
       "invalid_input: " + std::string(catalog::kRouteChangedMessage)},
      {"a version the route no longer has",
       {.route_id = fake::kFakeImageAsync,
        .version_id = "fake.studio.pictures-0",
        .prompt = "a boat"},
       "invalid_input: " + std::string(catalog::kRouteChangedMessage)},
      {"an empty prompt on a route that needs one",
       {.route_id = fake::kFakeImageAsync, .prompt = "   "},
       "invalid_input: 缺少 prompt"},
      {"references for a route that declares none",
       {.route_id = fake::kFakeImageAsync,
        .prompt = "a boat",
        .reference_urls = {"https://example.com/a.png"}},
       "invalid_input: 此模型未声明参考素材输入 / This model does not declare reference inputs"},
      {"the retired prompt optimisation",
       {.text_purpose = " Prompt_Optimize ", .prompt = "a boat"},
       "invalid_input: 提示词优化已下线，请使用普通文本生成或 Agent 会话"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry takes its message by value and trims and rewrites its own copy, so the case table
    // stays as written.
    EXPECT_EQ(Refusal(service_->CreateGenerationMessage(ctx_, c.message)), c.want);
  }
  // Checked once after the loop: a task stored by any of the cases would still be there.
  EXPECT_TRUE(StoredTasks().empty());
  EXPECT_TRUE(Requests("submit").empty());
}

TEST_P(MessageEntryTest, AReadOnlyProjectIsDeniedBeforeTheAdmissionIsTaken) {
  // Keeps a handle on the admission the fixture uses, so the test can read its counters and later
  // make it refuse.
  std::shared_ptr<testing::CountingAdmission> admission = admission_;
  AddProject("ro1");
  guard_.ReadOnly("ro1");
  // The conversation is stored under the read-only project's scope. The matching case sends
  // "studio" as its scope and names no project, so only a look at the stored conversation can lead
  // to the denial.
  Conversation("conv-ro", "project-ro1");

  struct Case {
    const char* name;
    dg::GenerationMessageRequest message;
  } cases[] = {
      {"its project", {.project_id = "ro1", .prompt = "a boat"}},
      {"its scope", {.scope_id = "project-ro1", .prompt = "a boat"}},
      {"the stored scope of its conversation",
       {.conversation_id = "conv-ro", .scope_id = "studio", .prompt = "a boat"}},
      {"its notification target",
       {.notification_target =
            dg::GenerationNotificationTarget{.kind = "section", .project_id = "ro1"},
        .prompt = "a boat"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<dg::GenerationMessageResponse> answer =
        service_->CreateGenerationMessage(ctx_, c.message);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(dg::ErrorKindOf(answer.error()), "denied");
    // Looks for the project id inside the message, so a denial for some other reason does not
    // pass.
    EXPECT_NE(answer.error().Message().find("project is read-only: ro1"), std::string::npos)
        << answer.error().Message();
  }
  // Still zero after four refusals, which shows that the write checks run ahead of the admission.
  EXPECT_EQ(admission->taken, 0);

  // A writable request takes the lease once and gives it back after the submission.
  PLUVO_ASSERT_OK(service_->CreateGenerationMessage(ctx_, {.prompt = "a boat"}));
  // Two preparations run for one message, yet the lease is counted once, and by the time the
  // answer is back it has been released.
  EXPECT_EQ(admission->taken, 1);
  EXPECT_EQ(admission->released, 1);

  // The refusal already has a kind, and the expected text shows that it reaches the caller with
  // "conflict" intact.
  admission->refusal = dg::WrapError(dg::kErrorKindConflict, Error("runtime is busy"));
  EXPECT_EQ(Refusal(service_->CreateGenerationMessage(ctx_, {.prompt = "a boat"})),
            "conflict: runtime is busy");
  // The single task comes from the writable request above; the one refused by the admission added
  // nothing.
  EXPECT_EQ(StoredTasks().size(), 1u);
}

// The cases follow the order of the checks: packs first, then the kind, then the provider. None
// names a conversation, so the requirement that an account's conversation already exists does not
// interfere. The last case gives no kind or route, so it is refused only after the defaults have
// led to the fake studio's image route.
TEST_P(MessageEntryTest, AccountModeRefusesPacksOtherKindsAndOtherProvidersFirst) {
  // Only the context differs from the other tests: the account it carries is what puts the
  // service's view into account mode.
  const Context account = domain::WithAccount(ctx_, "acct-1");
  struct Case {
    const char* name;
    dg::GenerationMessageRequest message;
    std::string want;
  } cases[] = {
      {"a prompt supplement",
       {.prompt = "a boat", .prompt_supplements = {{.reference_prompt = "ink wash"}}},
       "denied: Web 暂不支持技能包生成"},
      {"a source reference",
       {.prompt = "a boat", .source_refs = {{.package_id = "pack-1", .release_id = "r1"}}},
       "denied: Web 暂不支持技能包生成"},
      {"a text message",
       {.kind = "text", .route_id = fake::kFakeTextStream, .prompt = "x"},
       "invalid_input: Web 暂不支持此生成类型"},
      // References this route would refuse on their own: the provider check comes first.
      {"a route of another provider",
       {.kind = "image",
        .route_id = fake::kFakeImageAsync,
        .prompt = "a boat",
        .reference_urls = {"https://example.com/a.png"}},
       "invalid_input: Web 仅支持 Quorvel 图片和视频生成"},
      {"the default route, of another provider",
       {.prompt = "a boat"},
       "invalid_input: Web 仅支持 Quorvel 图片和视频生成"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(service_->CreateGenerationMessage(account, c.message)), c.want);
  }
  EXPECT_TRUE(StoredTasks().empty());
}

TEST_P(MessageEntryTest, AConversationDeletedBetweenThePreparationsCreatesNoTask) {
  // The conversation has to exist at first, so that the first preparation accepts it and only the
  // later one finds it gone.
  Conversation("conv-1", "studio");
  auto library = std::make_shared<testing::HookedPromptLibrary>();
  // The hook runs when the entry consults the prompt library, which falls after the first
  // preparation and before the second. It captures by reference, which works because the library
  // is consulted within the call below, while these locals are alive.
  library->hook = [&] {
    Result<bool> deleted = service_->Execution().DeleteGenerationConversation("conv-1");
    PLUVO_EXPECT_OK(deleted);
  };
  service_->SetPromptReferenceLibrary(library);

  // The supplement's reference id is what makes the entry consult the library; without it the hook
  // would not run and the conversation would survive.
  Result<dg::GenerationMessageResponse> answer = service_->CreateGenerationMessage(
      ctx_, {.conversation_id = "conv-1",
             .prompt = "a boat",
             .prompt_supplements = {{.reference_id = "entry-1"}}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(dg::ErrorKindOf(answer.error()), "conflict");
  // Three separate checks: the kind, the error's identity through any wrapping, and the text shown
  // to the user.
  EXPECT_TRUE(Is(answer.error(), ErrGenerationConversationChanged())) << answer.error().Message();
  EXPECT_EQ(answer.error().Message(), "生成会话正在删除或已经改变，请重新选择会话");
  EXPECT_TRUE(StoredTasks().empty());
  EXPECT_TRUE(Requests("submit").empty());
}

TEST_P(MessageEntryTest, PackTemplatesReachTheProviderExpandedAndTheTaskAsWritten) {
  // No hook is set here, so the library only supplies its entry.
  auto library = std::make_shared<testing::HookedPromptLibrary>();
  service_->SetPromptReferenceLibrary(library);

  Result<dg::GenerationMessageResponse> answer = service_->CreateGenerationMessage(
      ctx_, {.prompt = "a boat", .prompt_supplements = {{.reference_id = "entry-1"}}});
  PLUVO_ASSERT_OK(answer);

  std::vector<tasks::GenerationTaskRecord> stored = StoredTasks();
  ASSERT_EQ(stored.size(), 1u);
  // The stored prompt keeps the link to the pack entry and not the entry's content.
  EXPECT_EQ(stored[0].prompt, "a boat\n\n@[Ink](prompt-pack://entry-1)");
  ASSERT_TRUE(testsupport::Eventually([&] { return Requests("submit").size() == 1; }));
  // The same prompt after expansion: the link has been replaced by the entry's text "ink wash",
  // while "a boat" and the blank line stay as they were.
  EXPECT_EQ(Requests("submit")[0].at("input").at("Prompt"), "a boat\n\nink wash");
}

// Runs every test above once for each entry in kEngines, with EngineName giving the suffix that
// tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Engines, MessageEntryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
