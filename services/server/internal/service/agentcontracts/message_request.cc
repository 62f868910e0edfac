/*
 * Looks for work in three trimmed texts and two lists; an open document, a target or prompt-pack
 * entries alone do not count.
 */
#include "services/server/internal/service/agentcontracts/message_request.h"

#include "packages/base/strings.h"

namespace pluvo::service::agentcontracts {

bool HasAgentMessageWork(const AgentMessageRequest& request) {
  return !strings::TrimSpace(request.prompt).empty() ||
         !strings::TrimSpace(request.selection_text).empty() ||
         !strings::TrimSpace(request.anchor_text).empty() || !request.attachments.empty() ||
         !request.references.empty();
}

}  // namespace pluvo::service::agentcontracts
