/*
 * Turns a posted JSON body into an AgentEvent through gates in a fixed order: non-empty, parses,
 * allowed type, project id accepted. The first failure ends the call, so the cleaner never sees an
 * event of another type.
 */
#include "services/server/internal/service/events/internal_event.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::service::events {

Result<AgentEvent> DecodeInternalAgentEvent(std::string_view body,
                                            const ProjectIDCleaner& clean_project_id) {
  if (body.empty()) return KindErrorf(ErrorKind::kInvalidInput, "empty event payload");
  AgentEvent event;
  json::DecodeOptions options;
  // Child processes may be newer than the server; members it does not know are ignored.
  options.allow_unknown_fields = true;
  if (Error err = json::UnmarshalComplete(body, &event, options)) {
    return KindErrorf(ErrorKind::kInvalidInput, "invalid json body: %w", err);
  }
  // Trimmed for the comparison only: "  agent.ui " passes, and event.type keeps its spaces.
  std::string_view type = strings::TrimSpace(event.type);
  if (type != agentcontracts::kTypeAgentUI && type != agentcontracts::kTypeDocumentSelectionSet) {
    return KindErrorf(ErrorKind::kInvalidInput, "unsupported internal event type");
  }
  // An empty function skips cleaning and leaves the id as posted.
  if (clean_project_id) {
    PLUVO_ASSIGN_OR_RETURN(event.project_id, clean_project_id(event.project_id));
  }
  return event;
}

}  // namespace pluvo::service::events
