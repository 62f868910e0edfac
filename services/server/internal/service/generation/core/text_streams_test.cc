// Streamed text over the fake studio plug-in running as a real child process: the events in
// order with the task holding the whole text, the prompt library's template expanded for the
// provider, the conversation's project taken over, and the refusals that leave no task and
// send no event.
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
namespace fake = generationplugins::testing;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// The parameterised suite runs each test once per storage engine. Tests go through Stream, which
// collects into events_, or call the service directly when they need an emitter of their own.
class TextStreamsTest : public testing::FakeStudioServiceTest {
 protected:
  // Streams the message, keeping every event it was sent.
  Error Stream(dg::GenerationMessageRequest message, const Context* ctx = nullptr) {
    // The call returns only when the stream has ended or been refused, so a test can read events_
    // and the stored tasks straight after it, and a context on the test's stack outlives the call.
    return service_->StreamGenerationText(ctx ? *ctx : ctx_, std::move(message),
                                          [this](const dg::GenerationTextStreamEvent& event) {
                                            // The empty Error reports success, so the recorder
                                            // never refuses an event.
                                            events_.push_back(event);
                                            return Error();
                                          });
  }

  std::vector<std::string> EventTypes() const {
    std::vector<std::string> types;
    for (const dg::GenerationTextStreamEvent& e : events_) types.push_back(e.type);
    return types;
  }

  // Nothing clears this between calls: a test that streams more than once sees the events of all
  // its calls together, which is how the refusal table is checked once after its loop.
  std::vector<dg::GenerationTextStreamEvent> events_;
};

TEST_P(TextStreamsTest, DeltasArriveInOrderAndTheTaskHoldsTheWholeText) {
  // The spaces around the prompt are deliberate: StreamGenerationText trims the prompt before it
  // is used, so neither the provider nor the stored task should see them.
  PLUVO_ASSERT_OK(
      Stream({.route_id = fake::kFakeTextStream, .prompt = "  a quiet harbour at dawn "}));

  // The prompt has five words, and the fake sends one delta for each of them between the start and
  // done events.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"start", "delta", "delta", "delta", "delta",
                                                    "delta", "done"}));
  std::string deltas;
  for (const dg::GenerationTextStreamEvent& e : events_) {
    if (e.type == "delta") deltas += e.delta;
  }
  // The space at the end belongs to the streamed text, not to the prompt: the prompt was trimmed,
  // as the stored prompt below shows.
  EXPECT_EQ(deltas, "a quiet harbour at dawn ");

  std::vector<tasks::GenerationTaskRecord> stored = StoredTasks();
  // This must be an ASSERT, since the lines below index stored[0].
  ASSERT_EQ(stored.size(), 1u);
  // The start event already carries the stored task's id, so a caller can tie the stream to its
  // task before any text comes.
  EXPECT_EQ(events_.front().task_id, stored[0].id);
  EXPECT_EQ(events_.back().task_id, stored[0].id);
  EXPECT_EQ(stored[0].kind, "text");
  EXPECT_EQ(stored[0].route_id, fake::kFakeTextStream);
  EXPECT_EQ(stored[0].status, "completed");
  EXPECT_EQ(stored[0].text, "a quiet harbour at dawn ");
  EXPECT_EQ(stored[0].prompt, "a quiet harbour at dawn");
  // Without a scope the studio's default text conversation takes the task.
  EXPECT_EQ(stored[0].conversation_id, "conversation-studio-text-default");
  EXPECT_EQ(events_.front().conversation_id, "conversation-studio-text-default");
}

TEST_P(TextStreamsTest, TheProviderGetsTheExpandedTemplateAndTheTaskThePromptAsWritten) {
  // The conversation is stored under scope project-p1, so its project can be found from the
  // conversation alone.
  AddProject("p1");
  Conversation("conv-p1", "project-p1", "text");
  service_->SetPromptReferenceLibrary(std::make_shared<testing::HookedPromptLibrary>());

  // The scope is left out on purpose. StreamGenerationText then fills in "studio" but remembers
  // that the caller gave none, and the conversation in project-p1 is accepted.
  PLUVO_ASSERT_OK(Stream({.conversation_id = "conv-p1",
                          .route_id = fake::kFakeTextStream,
                          .prompt = "a boat @[Ink](prompt-pack://entry-1)"}));
  std::string deltas;
  // Summing over all events without a filter also checks that start and done bring no text of
  // their own, as it would show up in the comparison.
  for (const dg::GenerationTextStreamEvent& e : events_) deltas += e.delta;
  EXPECT_EQ(deltas, "a boat ink wash ");
  std::vector<tasks::GenerationTaskRecord> stored = StoredTasks();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].prompt, "a boat @[Ink](prompt-pack://entry-1)");
  // No project was named: the conversation's scope gives it.
  EXPECT_EQ(stored[0].project_id, "p1");
  EXPECT_EQ(stored[0].conversation_id, "conv-p1");
}

TEST_P(TextStreamsTest, TheTemplateIsExpandedUnderAnAccountToo) {
  auto library = std::make_shared<testing::HookedPromptLibrary>();
  int lookups = 0;
  // The hook only counts, which lets the test see that the library was asked even though the
  // request ends in a refusal.
  library->hook = [&] { ++lookups; };
  service_->SetPromptReferenceLibrary(library);
  const Context account = domain::WithAccount(ctx_, "acct-1");

  Error err =
      Stream({.route_id = fake::kFakeTextStream, .prompt = "a boat @[Ink](prompt-pack://entry-1)"},
             &account);
  // The web target serves no text routes; the expansion came first all the same.
  EXPECT_EQ(dg::ErrorKindOf(err) + ": " + err.Message(), "invalid_input: Web 暂不支持此生成类型");
  // The prompt holds one reference and is expanded once, so a second lookup would mean that the
  // template was expanded twice.
  EXPECT_EQ(lookups, 1);
  EXPECT_TRUE(events_.empty());
}

TEST_P(TextStreamsTest, RefusalsComeBeforeAnyTaskOrEvent) {
  AddProject("p1");
  Conversation("conv-p1", "project-p1", "text");
  // The image case shows why the kind is cleared for the lookup: the entry sets the kind to text
  // whatever the caller sent, then looks up the named route by id alone, finds the image route and
  // refuses it by its own kind. The blank prompt is trimmed from two spaces to nothing before it
  // is checked. With no route the text kind stays in the lookup, which gives the last message.
  struct Case {
    const char* name;
    dg::GenerationMessageRequest message;
    std::string want;
  } cases[] = {
      {"an image request on an image route",
       {.kind = "image", .route_id = fake::kFakeImageSync, .prompt = "a boat"},
       "invalid_input: generation route is not a text route"},
      // The named conversation belongs to another scope: resolving it would be refused, so
      // this refusal came before the conversation was touched.
      {"a reference URL on a text route without reference support",
       {.conversation_id = "conv-p1",
        .scope_id = "studio",
        .route_id = fake::kFakeTextStream,
        .prompt = "describe",
        .reference_urls = {"https://example.com/a.png"}},
       "invalid_input: 此模型未声明图片理解能力"},
      {"a blank prompt",
       {.route_id = fake::kFakeTextStream, .prompt = "  "},
       "invalid_input: 缺少 prompt"},
      {"no route", {.prompt = "a poem"}, "invalid_input: 普通文本生成需要明确选择模型路由"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is copied, not moved, so the case stays whole. Kind and text are then compared
    // as one string, so a right message under a wrong kind fails too.
    Error err = Stream(c.message);
    EXPECT_EQ(dg::ErrorKindOf(err) + ": " + err.Message(), c.want);
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(StoredTasks().empty());
  // The plug-in must not have been asked either: a refused request causes no provider work.
  EXPECT_TRUE(Requests("stream").empty());

  // A missing emitter is a fault of the calling code and not of the request, hence kind internal.
  // It is checked after the admission but before the prompt and route are looked at.
  Error no_emitter = service_->StreamGenerationText(
      ctx_, {.route_id = fake::kFakeTextStream, .prompt = "a boat"}, nullptr);
  EXPECT_EQ(dg::ErrorKindOf(no_emitter) + ": " + no_emitter.Message(),
            "internal: stream emitter is required");
  EXPECT_TRUE(StoredTasks().empty());
}

TEST_P(TextStreamsTest, TheStreamHoldsTheWorkspaceAdmissionThroughout) {
  std::shared_ptr<testing::CountingAdmission> admission = admission_;
  // The value -1 can only remain if no done event came, so the check below cannot pass by
  // accident.
  int taken_while_streaming = -1;
  Error err = service_->StreamGenerationText(
      ctx_, {.route_id = fake::kFakeTextStream, .prompt = "a boat"},
      [&](const dg::GenerationTextStreamEvent& event) {
        // Measured inside the emitter, while the call is still running: one lease taken and none
        // released gives 1.
        if (event.type == "done") taken_while_streaming = admission->taken - admission->released;
        return Error();
      });
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(taken_while_streaming, 1);
  // The lease is given back by the time the call returns.
  EXPECT_EQ(admission->released, 1);

  admission->refusal = dg::WrapError(dg::kErrorKindConflict, Error("runtime is busy"));
  Error refused = Stream({.route_id = fake::kFakeTextStream, .prompt = "a boat"});
  EXPECT_EQ(dg::ErrorKindOf(refused) + ": " + refused.Message(), "conflict: runtime is busy");
  // The one task is from the first stream; the refused one added none.
  EXPECT_EQ(StoredTasks().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, TextStreamsTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
