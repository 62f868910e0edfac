// The agent debug feature's own routes below /api/v1/debug/ on the API group: the capture
// settings, a session's runs and report archive, and a run's trace, events, bodies and tool
// calls. The debug-route gate lets them through only where debug routes are on.
//
//   handlers.feature_routes.push_back(debug::Routes(AgentDebug{.store = store}));
#pragma once

#include "services/server/internal/http/debug/agent_debug.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::debug {

void RegisterRoutes(routes::APIGroups& groups, const AgentDebug& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(AgentDebug handler);

}  // namespace pluvo::http::debug
