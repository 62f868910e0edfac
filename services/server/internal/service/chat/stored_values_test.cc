#include "services/server/internal/service/chat/stored_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "packages/base/json.h"

namespace pluvo::service::chat {
namespace {

using agentcontracts::AgentEvent;

// A stop reason stays only on a run's end; on any other event it goes, and the two an earlier
// version put on messages become their metadata status, beside what the metadata held and
// never over a status it names.
TEST(StoredValuesTest, OnlyARunsEndKeepsAStopReason) {
  struct Case {
    std::string name, type, stop_reason, metadata;
    std::string want_stop_reason, want_metadata;
  } cases[] = {
      {"stopped text", "agent.message.completed", "cancelled", "", "", R"({"status":"cancelled"})"},
      {"cut text", "agent.message.completed", "interrupted", "", "", R"({"status":"interrupted"})"},
      {"stopped piece", "agent.message.delta", "cancelled", "", "", R"({"status":"cancelled"})"},
      {"beside other metadata", "agent.message.completed", " cancelled ", R"({"source":"feishu"})",
       "", R"({"source":"feishu","status":"cancelled"})"},
      {"a status it names stays", "agent.message.completed", "cancelled",
       R"({"status":"interrupted"})", "", R"({"status":"interrupted"})"},
      {"another reason goes", "agent.message.completed", "user", "", "", ""},
      {"stopped run", "agent.run.cancelled", "user", "", "user", ""},
      {"interrupted run", "agent.run.cancelled", "timeout", "", "timeout", ""},
      {"none", "agent.message.completed", "", R"({"a":1})", "", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEvent event{.type = c.type, .stop_reason = c.stop_reason};
    if (!c.metadata.empty()) event.metadata = json::Raw(c.metadata);
    UpgradeStoredAgentEvent(event);
    EXPECT_EQ(event.stop_reason, c.want_stop_reason);
    EXPECT_EQ(event.metadata ? event.metadata->text() : "", c.want_metadata);
  }
}

// An item stored "cancelled" reads as a stopped tool call does; one the user did not stop
// keeps its status.
TEST(StoredValuesTest, ACancelledChatItemReadsCompleteWithMetadataStatusCancelled) {
  struct Case {
    std::string name, status, metadata_status;  // metadata status as stored JSON, or empty
    std::string want_status, want_metadata_status;
  } cases[] = {
      {"text", "cancelled", "", "complete", R"("cancelled")"},
      {"tool", " cancelled ", R"("cancelled")", "complete", R"("cancelled")"},
      {"interrupted", "interrupted", "", "interrupted", ""},
      {"complete", "complete", "", "complete", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentChatMessageRecord m{.id = "m1", .role = "assistant", .status = c.status};
    if (!c.metadata_status.empty()) m.metadata["status"] = json::Raw(c.metadata_status);
    UpgradeStoredChatMessage(m);
    EXPECT_EQ(m.status, c.want_status);
    auto it = m.metadata.find("status");
    EXPECT_EQ(it == m.metadata.end() ? "" : it->second.text(), c.want_metadata_status);
  }
}

TEST(StoredValuesTest, ALineThatDoesNotDecodeLeavesTheEvent) {
  AgentEvent event{.id = "kept"};
  EXPECT_TRUE(DecodeStoredAgentEvent(R"({"id":"x","sequence":"three"})", &event));
  EXPECT_EQ(event.id, "kept");
  ASSERT_FALSE(DecodeStoredAgentEvent(
      R"({"id":"e1","sessionId":"s1","type":"agent.message.completed","message":"x",)"
      R"("stopReason":"cancelled","createdAt":"","newerKey":1})",
      &event));
  EXPECT_EQ(event.id, "e1");
  EXPECT_EQ(event.stop_reason, "");
  EXPECT_EQ(event.metadata ? event.metadata->text() : "", R"({"status":"cancelled"})");
}

}  // namespace
}  // namespace pluvo::service::chat
