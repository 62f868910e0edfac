// The Feishu feature's own routes: the bot settings under /api/v1/settings/feishu and a
// project's binding at /api/v1/projects/:projectId/feishu, on the API group (a binding's PUT
// passes the read-only guard like every API route).
//
//   handlers.feature_routes.push_back(feishu::Routes(feishu::New(feishu::BridgeService(bridge))));
#pragma once

#include "services/server/internal/http/feishu/feishu.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::feishu {

void RegisterRoutes(routes::APIGroups& groups, const Handler& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(Handler handler);

}  // namespace pluvo::http::feishu
