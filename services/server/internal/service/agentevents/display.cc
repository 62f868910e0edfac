/*
 * Masks one narrow kind of event and hands the rest back unchanged. The masked form is built as a
 * new event that names what survives, so a field not listed there comes out empty.
 */
#include "services/server/internal/service/agentevents/display.h"

#include <string>
#include <utility>

#include "packages/base/strings.h"

namespace pluvo::service::agentevents {

agentcontracts::AgentEvent SanitizeAgentEventForDisplay(agentcontracts::AgentEvent event) {
  // Type and phase must match exactly, while the message may have blanks before its prefix.
  if (event.type != agentcontracts::kTypeActivity ||
      event.phase != agentcontracts::kPhaseCommentary ||
      !strings::TrimSpace(event.message).starts_with("Pi：")) {
    return event;
  }
  // The notice begins with the same prefix, so masking a masked event gives the same result.
  agentcontracts::AgentEvent hidden{.id = std::move(event.id),
                                    .sequence = event.sequence,
                                    .session_id = std::move(event.session_id),
                                    .project_id = std::move(event.project_id),
                                    .type = std::move(event.type),
                                    .message = std::string(kHiddenRuntimeEventNotice),
                                    .created_at = std::move(event.created_at),
                                    .run_id = std::move(event.run_id),
                                    .turn_id = std::move(event.turn_id),
                                    .item_id = std::move(event.item_id),
                                    .phase = std::move(event.phase)};
  return hidden;
}

}  // namespace pluvo::service::agentevents
