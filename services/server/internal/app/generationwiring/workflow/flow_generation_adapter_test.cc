/*
 * Runs the flow submitter against in-memory fakes and checks what reaches the generation service:
 * a conversation per project and kind, made when it is missing, then a message for the submission
 * itself. The tests share a fixture whose fakes are linked, so a conversation made by one
 * submission can be found by the next. They pin how request fields map to the message, how
 * conversations are titled, and which failures reach the caller and which are swallowed.
 */
#include "services/server/internal/app/generationwiring/workflow/flow_generation_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/generationwiring/workflow/workflow_test_fakes.h"

namespace pluvo::app::generationwiring::workflow {
namespace {

using ::testing::ElementsAre;
using testing::FakeGenerationService;
using testing::FakeProjects;
using testing::FakeTaskStore;

struct SubmitterFixture {
  SubmitterFixture() {
    // The service fake keeps a plain pointer into the task store fake, so tasks must not be
    // replaced after construction. The link is what lets a later lookup in the store see a
    // conversation the service created.
    service->known_conversations = &tasks->conversations;
    // The blanks around the name are deliberate: the expected titles, such as "雾港 · 图片", show that
    // it is trimmed.
    projects->names["p1"] = " 雾港 ";
  }
  // Each call builds a new submitter over the same fakes, so a conversation found by a second
  // submission comes from the store and not from anything a submitter remembers.
  std::shared_ptr<FlowGenerationSubmitter> Submitter() const {
    return NewWorkflowSubmitter(service, tasks, projects);
  }

  std::shared_ptr<FakeGenerationService> service = std::make_shared<FakeGenerationService>();
  std::shared_ptr<FakeTaskStore> tasks = std::make_shared<FakeTaskStore>();
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>();
};

TEST(FlowGenerationAdapterTest, ImageSubmissionGoesToItsProjectConversationCreatedOnce) {
  SubmitterFixture f;
  // The project id has blanks on purpose. The conversation id and the project read use "p1", while
  // the message and its document context carry " p1 " as it was given.
  FlowGenerationRequest request{
      .asset_title = "海报",
      .capability_id = "cap-1",
      .document_id = "doc-1",
      .kind = "image",
      .params = {{"size", json::Value(nlohmann::ordered_json("1024x1024"))}},
      .project_id = " p1 ",
      .prompt = "雨夜的港口",
      .reference_items = {{.asset_id = "a1", .url = "", .text = "dropped"},
                          {.asset_id = "", .url = "https://cdn.example.com/b.png", .text = "x"}},
      .reference_asset_ids = {"a1"},
      .reference_urls = {"https://cdn.example.com/b.png"},
      .resource_type = "character",
      .route_id = "route-img",
      .section_id = "sec-1"};

  // Distinct task ids from two equal requests show that the submission is not deduplicated, though
  // its conversation is.
  EXPECT_THAT(f.Submitter()->SubmitFlowGeneration(Context::Background(), request),
              testsupport::IsOkAndHolds("task-1"));
  EXPECT_THAT(f.Submitter()->SubmitFlowGeneration(Context::Background(), request),
              testsupport::IsOkAndHolds("task-2"));

  // A fatal assertion, because the next line indexes the vector and would read past its end if
  // nothing was created.
  ASSERT_EQ(f.service->created_conversations.size(), 1u) << "the second run finds it";
  const auto& created = f.service->created_conversations[0];
  // The id joins the trimmed project id and the kind: "p1" and "image" give "p1-image".
  EXPECT_EQ(created.id, "p1-image");
  EXPECT_EQ(created.scope_id, "agent");
  EXPECT_EQ(created.kind, "image");
  EXPECT_EQ(created.title, "雾港 · 图片");
  // Two submissions cause one project read, since the name is needed just for the title of a new
  // conversation.
  EXPECT_THAT(f.projects->reads, ElementsAre("p1"));

  ASSERT_EQ(f.service->messages.size(), 2u);
  const domain::generationrecords::GenerationMessageRequest& m = f.service->messages[0];
  EXPECT_EQ(m.scope_id, "agent");
  EXPECT_EQ(m.conversation_id, "p1-image");
  EXPECT_EQ(m.project_id, " p1 ");
  EXPECT_TRUE(m.skip_default_selection);
  EXPECT_EQ(m.kind, "image");
  EXPECT_EQ(m.route_id, "route-img");
  EXPECT_EQ(m.prompt, "雨夜的港口");
  EXPECT_EQ(m.params, request.params);
  EXPECT_EQ(m.asset_title, "海报");
  EXPECT_EQ(m.capability_id, "cap-1");
  EXPECT_EQ(m.resource_type, "character");
  EXPECT_EQ(m.document_id, "doc-1");
  EXPECT_EQ(m.section_id, "sec-1");
  EXPECT_THAT(m.reference_asset_ids, ElementsAre("a1"));
  EXPECT_THAT(m.reference_urls, ElementsAre("https://cdn.example.com/b.png"));
  // The texts "dropped" and "x" of the request's items are absent here: an item keeps its asset id
  // or URL and loses its text.
  EXPECT_THAT(m.reference_items,
              ElementsAre(domain::generationrecords::GenerationReferenceItem{.asset_id = "a1"},
                          domain::generationrecords::GenerationReferenceItem{
                              .url = "https://cdn.example.com/b.png"}));
  // Checked fatally before the optional is dereferenced.
  ASSERT_TRUE(m.document_context.has_value());
  EXPECT_EQ(*m.document_context,
            (domain::generationrecords::GenerationDocumentContext{
                .project_id = " p1 ", .document_id = "doc-1", .section_id = "sec-1"}));
}

// The "Image" case shows that the title word and the default-pick rule ignore case. "music" has no
// title word of its own, so the kind itself stands in the title.
TEST(FlowGenerationAdapterTest, KindsNameTheirConversationAndOnlyMediaSkipsTheDefaultPick) {
  struct Case {
    std::string kind;
    std::string title;
    bool skip_default_selection;
  } cases[] = {
      {"text", "雾港 · 文本", false},   {"audio", "雾港 · 音频", false},
      {"video", "雾港 · 视频", true},   {"Image", "雾港 · 图片", true},
      {"music", "雾港 · music", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // A new fixture for each case keeps the counts at 1 and the conversations of other kinds out
    // of the lookup.
    SubmitterFixture f;
    PLUVO_ASSERT_OK(f.Submitter()->SubmitFlowGeneration(
        Context::Background(), {.kind = c.kind, .project_id = "p1", .prompt = "p"}));
    ASSERT_EQ(f.service->created_conversations.size(), 1u);
    // The kind enters the id as written, so "Image" gives "p1-Image", a different conversation
    // from "p1-image".
    EXPECT_EQ(f.service->created_conversations[0].id, "p1-" + c.kind);
    EXPECT_EQ(f.service->created_conversations[0].title, c.title);
    ASSERT_EQ(f.service->messages.size(), 1u);
    EXPECT_EQ(f.service->messages[0].skip_default_selection, c.skip_default_selection);
    // A project id alone does not make a document context; this request names neither a document
    // nor a section.
    EXPECT_FALSE(f.service->messages[0].document_context.has_value());
  }
}

TEST(FlowGenerationAdapterTest, ProjectsWithoutANameAreTitledAsAProject) {
  // The first two names are stored but blank. "<unknown>" is a marker for this loop: no entry is
  // stored, so the project has no name to find.
  for (std::string name : {"", "   ", "<unknown>"}) {
    SCOPED_TRACE(name);
    SubmitterFixture f;
    // Drops the name the fixture gave to "p1", which would otherwise hide the fallback in the
    // "<unknown>" case.
    f.projects->names.clear();
    if (name != "<unknown>") f.projects->names["p1"] = name;
    PLUVO_ASSERT_OK(f.Submitter()->SubmitFlowGeneration(Context::Background(),
                                                        {.kind = "image", .project_id = "p1"}));
    ASSERT_EQ(f.service->created_conversations.size(), 1u);
    EXPECT_EQ(f.service->created_conversations[0].title, "项目 · 图片");
  }
}

TEST(FlowGenerationAdapterTest, ConversationTroubleNeverStopsTheSubmission) {
  const FlowGenerationRequest request{.kind = "image", .project_id = "p1", .prompt = "p"};

  SubmitterFixture refused;
  // Here the lookup works and the creation is refused; the message is still sent and its task id
  // returned.
  refused.service->conversation_error = Error("conversation store busy");
  EXPECT_THAT(refused.Submitter()->SubmitFlowGeneration(Context::Background(), request),
              testsupport::IsOkAndHolds("task-1"));

  // A conversation lookup that fails creates nothing.
  SubmitterFixture unknown;
  // The lookup belongs to the task store and the creation to the service, so this error is set on
  // the other fake.
  unknown.tasks->conversation_error = Error("database locked");
  EXPECT_THAT(unknown.Submitter()->SubmitFlowGeneration(Context::Background(), request),
              testsupport::IsOkAndHolds("task-1"));
  EXPECT_TRUE(unknown.service->created_conversations.empty());

  // The submission's own failure comes back as it is, after the conversation was made.
  SubmitterFixture failed;
  failed.service->message_error = Error("workspace is switching", ErrorKind::kConflict);
  Result<std::string> task =
      failed.Submitter()->SubmitFlowGeneration(Context::Background(), request);
  ASSERT_FALSE(task.ok());
  // SameAs compares with the very error set on the fake, so wrapping it or changing its kind on
  // the way would fail the test.
  EXPECT_TRUE(task.error().SameAs(failed.service->message_error));
  EXPECT_EQ(failed.service->created_conversations.size(), 1u);
}

}  // namespace
}  // namespace pluvo::app::generationwiring::workflow
