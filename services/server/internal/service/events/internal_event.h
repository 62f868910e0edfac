// The decoder of agent events that child processes post to the internal events route.
// Only UI cards and document selections may come that way.
//
//   PLUVO_ASSIGN_OR_RETURN(events::AgentEvent ev,
//                          events::DecodeInternalAgentEvent(body, CleanExternalProjectID));
//   broker.Publish(std::move(ev));
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"

namespace pluvo::service::events {

// The record is the agent application's; the events package carries it.
using agentcontracts::AgentEvent;

// Cleans a project id taken from outside; its error refuses the event.
using ProjectIDCleaner = std::function<Result<std::string>(std::string_view)>;

// Decodes one posted event. Fails with "empty event payload", "invalid json body: %w" or
// "unsupported internal event type", or with the cleaner's error unchanged. Members the
// record does not declare are ignored; every field is kept as posted apart from the
// cleaned project id.
[[nodiscard]] Result<AgentEvent> DecodeInternalAgentEvent(std::string_view body,
                                                          const ProjectIDCleaner& clean_project_id);

}  // namespace pluvo::service::events
