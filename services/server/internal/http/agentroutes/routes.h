// The agent area's own routes, each handler group on the API group for the account-wide
// agent and on the project group for a project's agent: sessions, messages, permission and
// interaction decisions, the event stream, the chat, the sessions' attachments and the
// runtime configuration.
//
//   handlers.feature_routes.push_back(agentroutes::Routes(agentroutes::NewAgentMessages(api)));
#pragma once

#include "services/server/internal/http/agentroutes/agent_attachments.h"
#include "services/server/internal/http/agentroutes/agent_chat.h"
#include "services/server/internal/http/agentroutes/agent_events.h"
#include "services/server/internal/http/agentroutes/agent_messages.h"
#include "services/server/internal/http/agentroutes/agent_runtime.h"
#include "services/server/internal/http/agentroutes/agent_sessions.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::agentroutes {

void RegisterRoutes(routes::APIGroups& groups, const AgentSessions& handler);
void RegisterRoutes(routes::APIGroups& groups, const AgentMessages& handler);
void RegisterRoutes(routes::APIGroups& groups, const AgentPermissions& handler);
void RegisterRoutes(routes::APIGroups& groups, const AgentEvents& handler);
void RegisterRoutes(routes::APIGroups& groups, const AgentChat& handler);
void RegisterRoutes(routes::APIGroups& groups, const AgentAttachments& handler);
void RegisterRoutes(routes::APIGroups& groups, const AgentRuntime& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(AgentSessions handler);
[[nodiscard]] routes::FeatureRoutes Routes(AgentMessages handler);
[[nodiscard]] routes::FeatureRoutes Routes(AgentPermissions handler);
[[nodiscard]] routes::FeatureRoutes Routes(AgentEvents handler);
[[nodiscard]] routes::FeatureRoutes Routes(AgentChat handler);
[[nodiscard]] routes::FeatureRoutes Routes(AgentAttachments handler);
[[nodiscard]] routes::FeatureRoutes Routes(AgentRuntime handler);

}  // namespace pluvo::http::agentroutes
