// Values an earlier version wrote into session journals and chat histories, read as they are
// written now, so that nothing stored needs rewriting:
// - only a run's end carries a stop reason; a message event that carries one ("cancelled"
//   for a text its stopped run cut short, "interrupted" for one a fault cut) has it as the
//   status of its metadata instead;
// - a chat item of status "cancelled" reads "complete" with metadata status "cancelled", as
//   a tool call of a stopped run does.
//
//   agentcontracts::AgentEvent event;
//   PLUVO_TRY(chat::DecodeStoredAgentEvent(line, &event));
#pragma once

#include <string_view>

#include "packages/base/error.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::chat {

void UpgradeStoredAgentEvent(agentcontracts::AgentEvent& event);
void UpgradeStoredChatMessage(AgentChatMessageRecord& message);

// One journal line decoded as kStoredEventDecoding allows, its older values upgraded. A line
// that does not decode leaves the event as it was.
[[nodiscard]] Error DecodeStoredAgentEvent(std::string_view line,
                                           agentcontracts::AgentEvent* event);

}  // namespace pluvo::service::chat
