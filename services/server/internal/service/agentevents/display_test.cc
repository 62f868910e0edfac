/*
 * Checks the masking by comparing whole JSON texts, so a field that survives by mistake fails the
 * test just as a missing one does. One event meets all the conditions, and copies that each break
 * one condition must pass through unchanged.
 */
#include "services/server/internal/service/agentevents/display.h"

#include <gtest/gtest.h>

#include "packages/base/json.h"

namespace pluvo::service::agentevents {
namespace {

using agentcontracts::AgentEvent;

TEST(SanitizeAgentEventForDisplayTest, HidesPiCommentaryActivityOnly) {
  // The stop reason, delta, content and metadata are set so that their absence from the expected
  // JSON means something. The blanks before the prefix exercise the trim.
  const AgentEvent notice{.id = "e1",
                          .sequence = 7,
                          .session_id = "s1",
                          .project_id = "p1",
                          .type = "agent.activity",
                          .message = "  Pi：failed to load skill /x",
                          .stop_reason = "r",
                          .created_at = "2026-12-28T08:00:00Z",
                          .run_id = "r1",
                          .turn_id = "t1",
                          .item_id = "i1",
                          .phase = "commentary",
                          .delta = "d",
                          .content = "c",
                          .metadata = json::Raw(R"({"a":1})")};
  AgentEvent got = SanitizeAgentEventForDisplay(notice);
  EXPECT_EQ(json::MarshalChecked(got).value(),
            R"({"id":"e1","sequence":7,"sessionId":"s1","projectId":"p1","type":"agent.activity",)"
            R"("message":"Pi：Pi 运行时通知的详细信息已隐藏，请在模型与工具设置中检查配置。",)"
            R"("createdAt":"2026-12-28T08:00:00Z","runId":"r1","turnId":"t1","itemId":"i1",)"
            R"("phase":"commentary"})");

  AgentEvent other_phase = notice;
  other_phase.phase = "final_answer";
  AgentEvent other_type = notice;
  other_type.type = "agent.runtime";
  AgentEvent other_text = notice;
  // An ASCII colon differs from the full-width one in the prefix, so this text stays visible
  // although type and phase match.
  other_text.message = "Pi: ascii colon";
  for (const AgentEvent& kept : {other_phase, other_type, other_text}) {
    EXPECT_EQ(json::MarshalChecked(SanitizeAgentEventForDisplay(kept)).value(),
              json::MarshalChecked(kept).value());
  }
}

}  // namespace
}  // namespace pluvo::service::agentevents
