// The MCP feature's own routes: the external server at /mcp on the root group, and the
// agents' internal servers under /api/v1/internal on the API group, each accepting every
// method so that the transport answers what it does not serve.
//
//   handlers.feature_routes.push_back(mcproutes::Routes(MCP::New(token, external, document,
//   generation)));
#pragma once

#include "services/server/internal/http/mcproutes/mcp.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::mcproutes {

void RegisterRoutes(routes::APIGroups& groups, const MCP& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(MCP handler);

}  // namespace pluvo::http::mcproutes
