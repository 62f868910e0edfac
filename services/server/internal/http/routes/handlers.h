// Handlers: the bag the route table is registered from. It carries the four access checks
// the router's middleware and guard call, and the routes of every area, each registered by
// its handler package (an area adds its routes there, never a slot here). An empty access
// check lets its member answer as it does without one.
//
//   routes::Handlers handlers;
//   handlers.require_project_writable = [&docs](std::string_view id) {
//     return docs.RequireProjectWritable(id);
//   };
//   handlers.feature_routes.push_back(projects::Routes(projects::NewProjects(...)));
//   routes::Register(router, handlers);
#pragma once

#include <vector>

#include "services/server/internal/http/middleware/project_read_only.h"
#include "services/server/internal/http/middleware/web_account.h"
#include "services/server/internal/http/middleware/web_agent_bridge.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::routes {

struct Handlers {
  // The project belongs to the account (the web account check).
  middleware::AccountProjectCheck require_account_project;
  // The agent session belongs to the request's account (the web account check).
  middleware::AccountSessionCheck require_account_session;
  // An agent run's bearer token, for the web agent bridge; empty without an agent.
  middleware::RunAuthorizer authorize_agent_run;
  // The project may be written (the read-only guard of every API route).
  middleware::ProjectWriteCheck require_project_writable;

  // The areas' routes, each registered by its handler package (api_groups.h), in the order
  // added.
  std::vector<FeatureRoutes> feature_routes;
};

}  // namespace pluvo::http::routes
