/*
 * Exercises the bus with a fixed context, mostly through a publish function that collects events
 * in a vector. The cases cover which fields the context may fill, when a payload is rewritten,
 * what a bus without a publish function does, and how a brief event differs when built alone and
 * when sent through a bus. Payloads are compared as text, because keeping a producer's bytes is
 * part of the behaviour.
 */
#include "services/server/internal/service/agentevents/event_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::agentevents {
namespace {

using agentcontracts::AgentEvent;
using ::testing::MatchesRegex;

// The tag differs from the default one, so a tag seen in a payload must have come from this
// context.
AgentEventContext RunContext() { return NormalizeAgentEventContext("s1", "p1", "r1", "Writer"); }

TEST(AgentEventBusTest, FillsOnlyWhatIsExactlyEmpty) {
  std::vector<AgentEvent> published;
  // The lambda holds a reference to the vector, which is declared first and so outlives the bus.
  // Publishing is synchronous, so the vector can be read right after the call.
  AgentEventBus bus(RunContext(), [&](AgentEvent e) { published.push_back(std::move(e)); });

  PLUVO_ASSERT_OK(bus.PublishEvent(AgentEvent{.type = "agent.activity"}));
  // Each field the context could fill is given here with a value of its own, two of them blank or
  // padded, to show that the bus overwrites none of them.
  PLUVO_ASSERT_OK(bus.PublishEvent(AgentEvent{.id = "  ",
                                              .session_id = " other ",
                                              .project_id = "p2",
                                              .type = "agent.ui",
                                              .created_at = "2026-01-02T03:04:05Z",
                                              .run_id = "r2"}));
  ASSERT_EQ(published.size(), 2u);

  const AgentEvent& filled = published[0];
  EXPECT_THAT(filled.id, MatchesRegex("event-[0-9a-f]{16}"));
  EXPECT_EQ(filled.session_id, "s1");
  EXPECT_EQ(filled.project_id, "p1");
  EXPECT_EQ(filled.run_id, "r1");
  EXPECT_FALSE(filled.created_at.empty());
  // The event came without a turn, so r1 here shows that the semantic form ran after the run was
  // filled.
  EXPECT_EQ(filled.turn_id, "r1");
  EXPECT_EQ(filled.phase, "commentary");

  // A blank id is not an empty one: the bus keeps it, the stored form replaces it.
  const AgentEvent& own = published[1];
  EXPECT_EQ(own.id, "  ");
  EXPECT_EQ(own.session_id, " other ");
  EXPECT_EQ(own.project_id, "p2");
  EXPECT_EQ(own.run_id, "r2");
  EXPECT_EQ(own.created_at, "2026-01-02T03:04:05Z");
}

TEST(AgentEventBusTest, PayloadsGetTheRunAndTagTheyLack) {
  // Decorate never touches the publish function, so a null one is enough here.
  AgentEventBus bus(RunContext(), nullptr);
  struct Case {
    std::string name;
    AgentEvent in;
    // The complete payload has a space after a comma and puts the selection before the document
    // id. Re-encoding would lose both, so equal text proves that it was not rewritten.
    std::string edit, selection;  // the payload texts after decoration; empty: none
  } cases[] = {
      {"edit without run and tag",
       {.type = "agent.document.edit.delta",
        .document_edit = json::Raw(R"({"documentId":"d1","delta":"x"})")},
       R"({"documentId":"d1","delta":"x","runId":"r1","agentTag":"Writer"})",
       ""},
      {"event run wins over the context",
       {.type = "agent.document.selection.set",
        .run_id = "r7",
        .document_selection = json::Raw(R"({"documentId":"d1","selection":"s"})")},
       "",
       R"({"documentId":"d1","selection":"s","runId":"r7","agentTag":"Writer"})"},
      {"complete payload keeps its bytes",
       {.type = "agent.document.selection.set",
        .document_selection =
            json::Raw(R"({"selection":"s", "documentId":"d1","runId":"r0","agentTag":"A"})")},
       "",
       R"({"selection":"s", "documentId":"d1","runId":"r0","agentTag":"A"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AgentEvent> out = bus.Decorate(c.in);
    PLUVO_ASSERT_OK(out);
    // A missing payload reads as empty text, so a payload that appears on the wrong field fails
    // the row.
    EXPECT_EQ(out->document_edit ? out->document_edit->text() : "", c.edit);
    EXPECT_EQ(out->document_selection ? out->document_selection->text() : "", c.selection);
  }
}

TEST(AgentEventBusTest, WithoutPublishFunctionNothingHappens) {
  AgentEventBus bus(RunContext(), nullptr);
  PLUVO_EXPECT_OK(bus.PublishEvent(AgentEvent{.type = "agent.activity"}));
  // The brief event is still built here and is dropped in PublishEvent.
  PLUVO_EXPECT_OK(bus.PublishProjectBriefUpdated("p1", {}));
}

TEST(ProjectBriefEventTest, BuiltAloneHasNoSessionAndThroughABusItsRun) {
  projects::ProjectBrief brief{
      .medium = "短剧", .notes = "<n>", .updated_at = "2026-01-02T03:04:05Z"};
  // The blank message selects the standard one, and the padded project id comes out as "p-1".
  Result<AgentEvent> alone = NewProjectBriefUpdatedEvent(" p 1 ", "  ", brief);
  PLUVO_ASSERT_OK(alone);
  EXPECT_THAT(alone->id, MatchesRegex("event-[0-9a-f]{16}"));
  EXPECT_EQ(alone->type, "project.brief.updated");
  EXPECT_EQ(alone->project_id, "p-1");
  EXPECT_EQ(alone->message, "项目设定已更新。");
  EXPECT_EQ(alone->session_id, "");
  EXPECT_EQ(alone->run_id, "");
  ASSERT_TRUE(alone->project_brief.has_value());
  EXPECT_EQ(alone->project_brief->text(),
            R"({"medium":"短剧","genre":"","pacing":"","audience":"","tone":"",)"
            R"("references":"","notes":"\u003cn\u003e","updatedAt":"2026-01-02T03:04:05Z"})");

  Result<AgentEvent> own = NewProjectBriefUpdatedEvent("p1", " 改了 ", brief);
  PLUVO_ASSERT_OK(own);
  EXPECT_EQ(own->message, " 改了 ");

  std::vector<AgentEvent> published;
  AgentEventBus bus(RunContext(), [&](AgentEvent e) { published.push_back(std::move(e)); });
  PLUVO_ASSERT_OK(bus.PublishProjectBriefUpdated("p9", brief));
  ASSERT_EQ(published.size(), 1u);
  // Session and run were empty in the built event, so the bus fills them; the project was set, so
  // p9 wins over the context's p1.
  EXPECT_EQ(published[0].session_id, "s1");
  EXPECT_EQ(published[0].run_id, "r1");
  EXPECT_EQ(published[0].project_id, "p9");
  EXPECT_EQ(published[0].message, "项目设定已更新。");
}

}  // namespace
}  // namespace pluvo::service::agentevents
