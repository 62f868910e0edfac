/*
 * Brings events and contexts into their normal forms. The persistence form settles id, identity,
 * type and time and then calls the semantic form, which derives turn, item and phase from them, so
 * that order matters. Values are trimmed before they are tested, which makes a blank one count as
 * missing.
 */
#include "services/server/internal/service/agentevents/normalize.h"

#include <array>

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/platform/timestamp/timestamp.h"

namespace pluvo::service::agentevents {
namespace {

namespace c = agentcontracts;

// Returns an owned string, so a field can be assigned from its own trimmed text.
std::string Trimmed(std::string_view text) { return std::string(strings::TrimSpace(text)); }

// Tries the most specific source first and needs the turn already settled. A plan in turn r1 gives
// "r1:plan", so later plan events of that turn share the item. A tool call, its updates and its
// log share the trimmed call id.
std::string InferredItemID(const c::AgentEvent& event) {
  if (event.runtime.has_value()) {
    const std::string_view kind = strings::TrimSpace(event.runtime->kind);
    if (kind == c::kRuntimeKindPlan && !event.turn_id.empty()) return event.turn_id + ":plan";
    if (kind == c::kRuntimeKindToolCall || kind == c::kRuntimeKindToolCallUpdate ||
        kind == c::kRuntimeKindRuntimeLog) {
      std::string call = Trimmed(event.runtime->tool_call_id);
      if (!call.empty()) return call;
    }
  }
  std::string id = Trimmed(event.id);
  if (!id.empty()) return id;
  // Sequence 7 gives "event-7"; zero or less counts as unset and leaves the item empty.
  if (event.sequence > 0) return "event-" + std::to_string(event.sequence);
  return "";
}

std::string InferredPhase(std::string_view type) {
  static constexpr std::array<std::string_view, 11> kCommentary = {
      c::kTypeRuntime,
      c::kTypeActivity,
      c::kTypeRunFailed,
      c::kTypeRunCancelled,
      c::kTypeMessageDelta,
      c::kTypePatchProposed,
      c::kTypeDocumentEditStarted,
      c::kTypeDocumentEditDelta,
      c::kTypeDocumentEditCheckpoint,
      c::kTypeDocumentEditCompleted,
      c::kTypeDocumentEditFailed,
  };
  // Trimmed here because the semantic form leaves the event's type as it came.
  type = strings::TrimSpace(type);
  if (type == c::kTypeMessageCompleted) return std::string(c::kPhaseFinalAnswer);
  for (std::string_view t : kCommentary) {
    if (type == t) return std::string(c::kPhaseCommentary);
  }
  // An unlisted type, such as a completed run, gets no phase.
  return "";
}

}  // namespace

AgentEventContext NormalizeAgentEventContext(std::string_view session_id,
                                             std::string_view project_id, std::string_view run_id,
                                             std::string_view agent_tag) {
  AgentEventContext out{
      .session_id = Trimmed(session_id),
      .project_id = domain::CleanProjectID(project_id),
      .run_id = Trimmed(run_id),
      .agent_tag = Trimmed(agent_tag),
  };
  if (out.agent_tag.empty()) out.agent_tag = std::string(kDefaultAgentTag);
  return out;
}

c::AgentEvent NormalizeAgentEventSemantics(c::AgentEvent event) {
  event.turn_id = Trimmed(event.turn_id);
  event.item_id = Trimmed(event.item_id);
  event.phase = Trimmed(event.phase);
  if (event.turn_id.empty()) {
    // The run is trimmed for the turn alone; the event's own run id keeps its blanks.
    event.turn_id = Trimmed(event.run_id);
    if (event.turn_id.empty()) event.turn_id = Trimmed(event.session_id);
  }
  // Has to follow the turn, which a plan item is built from.
  if (event.item_id.empty()) event.item_id = InferredItemID(event);
  if (event.phase.empty()) event.phase = InferredPhase(event.type);
  return event;
}

Result<std::string> NewAgentEventID() { return platform::id::RandomID(kEventIDPrefix); }

Result<c::AgentEvent> NormalizeAgentEventForPersistence(c::AgentEvent event) {
  event.id = Trimmed(event.id);
  // The id must exist before the semantic form, which may use it as the item.
  if (event.id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(event.id, NewAgentEventID());
  }
  event.project_id = domain::CleanProjectID(event.project_id);
  event.session_id = Trimmed(event.session_id);
  event.run_id = Trimmed(event.run_id);
  event.type = Trimmed(event.type);
  // Set before the phase is inferred, so an event with a blank type ends up as commentary.
  if (event.type.empty()) event.type = std::string(c::kTypeActivity);
  event.created_at = Trimmed(event.created_at);
  if (event.created_at.empty()) event.created_at = platform::timestamp::NowRFC3339Nano();
  return NormalizeAgentEventSemantics(std::move(event));
}

}  // namespace pluvo::service::agentevents
