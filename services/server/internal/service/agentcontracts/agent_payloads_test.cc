/*
 * Pins the exact JSON text of the agent payload records. One table marshals default-constructed
 * records and compares what is written for them, and a round trip parses a filled permission card
 * and marshals it again. Both compare whole strings, so key order and left-out keys count as much
 * as the values.
 */
#include "services/server/internal/service/agentcontracts/agent_payloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::agentcontracts {
namespace {

// The keys each record writes even when it holds nothing, as the stream's readers expect.
TEST(AgentPayloadJSONTest, EmptyRecordsWriteOnlyTheirAlwaysKeys) {
  // Marshalling happens while the table is built; a failure shows up only in the loop, under its
  // case name. Empty lists differ by record: a permission's options and an interaction's actions
  // are written as [], a form's fields as null.
  struct Case {
    std::string name;
    Result<std::string> wire;
    std::string want;
  } cases[] = {
      {"location", json::MarshalChecked(AgentLocation{}), R"({"path":""})"},
      {"content block", json::MarshalChecked(AgentContentBlock{}), R"({"type":""})"},
      {"plan entry", json::MarshalChecked(AgentPlanEntry{}), R"({"content":"","status":""})"},
      {"alert", json::MarshalChecked(AgentRuntimeAlert{}), R"({"title":"","message":""})"},
      {"resolution", json::MarshalChecked(AgentInteractionResolution{}),
       R"({"interactionId":"","status":""})"},
      {"permission", json::MarshalChecked(AgentPermissionRequest{}),
       R"({"requestId":"","options":[]})"},
      {"selection context", json::MarshalChecked(AgentSelectionCardContext{}),
       R"({"id":"","projectId":""})"},
      {"interaction", json::MarshalChecked(AgentInteractionPayload{}),
       R"({"version":1,"id":"","sessionId":"","runId":"","title":"","actions":[]})"},
      {"form", json::MarshalChecked(AgentFormPayload{}),
       R"({"selectionId":"","title":"","fields":null})"},
      {"card", json::MarshalChecked(AgentCardPayload{}), R"({"version":1,"kind":""})"},
      {"proposal", json::MarshalChecked(AgentDocumentProposal{}), R"({"documentId":""})"},
      {"document edit", json::MarshalChecked(AgentDocumentEditEvent{}), R"({"documentId":""})"},
      {"document selection", json::MarshalChecked(AgentDocumentSelectionEvent{}),
       R"({"documentId":"","selection":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PLUVO_ASSERT_OK(c.wire);
    EXPECT_EQ(*c.wire, c.want);
  }
}

TEST(AgentPayloadJSONTest, PermissionCardRoundTrips) {
  // The keys stand in the order in which the card is written, since the last check compares text
  // with text; a reordered key would fail it even though the JSON means the same.
  const std::string wire =
      R"({"version":1,"kind":"permission","permission":{"requestId":"i1",)"
      R"("toolCall":{"id":"call-1","title":"写文件","kind":"edit"},)"
      R"("options":[{"optionId":"allow","kind":"allow_once","name":"允许"}],)"
      R"("createdAt":"2026-01-02T03:04:05Z"},"expiresAt":"2026-01-02T03:14:05Z"})";
  AgentCardPayload card;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(wire, &card));
  ASSERT_TRUE(card.permission.has_value());
  EXPECT_EQ(card.permission->tool_call->kind, "edit");
  EXPECT_EQ(card.permission->options.at(0).kind, "allow_once");
  EXPECT_EQ(json::MarshalChecked(card).value(), wire);
}

}  // namespace
}  // namespace pluvo::service::agentcontracts
