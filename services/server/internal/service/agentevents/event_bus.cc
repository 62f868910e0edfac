/*
 * Completes events from the bus context and passes them to the publish function. Publishing runs
 * through Decorate, which fills empty fields first, then copies run and tag into the document
 * payloads, and finally applies the semantic form; each step reads what the one before it settled.
 * Brief events are built by a free function without session or run and take both from the bus on
 * the same path.
 */
#include "services/server/internal/service/agentevents/event_bus.h"

#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"

namespace pluvo::service::agentevents {
namespace {

namespace c = agentcontracts;

// Fills the run and tag of a payload that lacks them. The payload is rewritten only when
// something was filled, so a complete one keeps its producer's bytes.
template <typename Payload>
Error FillRunAndTag(std::optional<json::Raw>& raw, const std::string& run_id,
                    const std::string& agent_tag) {
  // An absent or empty payload is normal for most event types and counts as success, not as an
  // error.
  if (!raw.has_value() || raw->empty()) return Error();
  Payload payload;
  json::DecodeOptions lenient{.allow_unknown_fields = true};
  // A payload this record cannot read is left as its producer wrote it.
  if (json::UnmarshalComplete(raw->text(), &payload, lenient)) return Error();
  bool changed = false;
  if (payload.run_id.empty() && !run_id.empty()) {
    payload.run_id = run_id;
    changed = true;
  }
  if (payload.agent_tag.empty() && !agent_tag.empty()) {
    payload.agent_tag = agent_tag;
    changed = true;
  }
  // Re-encoding can change spacing and field order even when the values are equal, so an unchanged
  // payload must leave here before it.
  if (!changed) return Error();
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(payload));
  raw = json::Raw(std::move(text));
  return Error();
}

}  // namespace

// Tests for exactly empty, not blank: a session of " other " stays as it is and is not replaced by
// the context's.
Result<c::AgentEvent> AgentEventBus::Decorate(c::AgentEvent event) const {
  if (event.id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(event.id, NewAgentEventID());
  }
  if (event.session_id.empty()) event.session_id = context_.session_id;
  if (event.project_id.empty()) event.project_id = context_.project_id;
  if (event.run_id.empty()) event.run_id = context_.run_id;
  if (event.created_at.empty()) event.created_at = platform::timestamp::NowRFC3339Nano();
  // Passes the event's run, not the context's, so it must come after the run is filled. An event
  // of run r7 on a bus bound to r1 stamps r7 into its payload.
  PLUVO_TRY(FillRunAndTag<c::AgentDocumentEditEvent>(event.document_edit, event.run_id,
                                                     context_.agent_tag));
  PLUVO_TRY(FillRunAndTag<c::AgentDocumentSelectionEvent>(event.document_selection, event.run_id,
                                                          context_.agent_tag));
  // Comes last because turn and item fall back to the run and id filled above.
  return NormalizeAgentEventSemantics(std::move(event));
}

Error AgentEventBus::PublishEvent(c::AgentEvent event) const {
  // Returns before decoration, so a bus without a publish function draws no id.
  if (!publish_) return Error();
  PLUVO_ASSIGN_OR_RETURN(c::AgentEvent decorated, Decorate(std::move(event)));
  Log().Debug("agent event publishing",
              {{"session_id", decorated.session_id},
               {"project_id", domain::DiagnosticProjectID(decorated.project_id)},
               {"run_id", decorated.run_id},
               {"type", decorated.type},
               {"message_len", decorated.message.size()}});
  // The event is moved away here, so the log call that reads it has to stay above. The function
  // returns nothing, so success means handed over, not delivered.
  publish_(std::move(decorated));
  return Error();
}

Error AgentEventBus::PublishProjectBriefUpdated(std::string_view project_id,
                                                const projects::ProjectBrief& brief) const {
  PLUVO_ASSIGN_OR_RETURN(c::AgentEvent event, NewProjectBriefUpdatedEvent(
                                                  project_id, kProjectBriefUpdatedMessage, brief));
  return PublishEvent(std::move(event));
}

Result<c::AgentEvent> NewProjectBriefUpdatedEvent(std::string_view project_id,
                                                  std::string_view message,
                                                  const projects::ProjectBrief& brief) {
  PLUVO_ASSIGN_OR_RETURN(std::string id, NewAgentEventID());
  // A brief holds only texts, so it always encodes.
  std::string encoded = json::Marshal(brief);
  // Blankness is judged on the trimmed message, but a message with text is stored with its outer
  // blanks.
  return c::AgentEvent{
      .id = std::move(id),
      .project_id = domain::CleanProjectID(project_id),
      .type = std::string(c::kTypeProjectBriefUpdated),
      .message = strings::TrimSpace(message).empty() ? std::string(kProjectBriefUpdatedMessage)
                                                     : std::string(message),
      .created_at = platform::timestamp::NowRFC3339Nano(),
      .project_brief = json::Raw(std::move(encoded)),
  };
}

}  // namespace pluvo::service::agentevents
