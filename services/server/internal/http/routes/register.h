// Register binds the route table to the router: the API group under "/api/v1" guarded by the
// project read-only check, and the project group below it, on which each area's routes are
// registered in the order they were added. The router's own middleware must be installed
// first; the edition extension's routes and the no-route answer follow after it.
//
//   InstallMiddleware(router);
//   routes::Register(router, handlers);
//   router.NoRoute(NoRouteAnswer);
#pragma once

#include "packages/httpserver/router.h"
#include "services/server/internal/http/routes/api_groups.h"
#include "services/server/internal/http/routes/handlers.h"

namespace pluvo::http::routes {

inline constexpr std::string_view kAPIBasePath = "/api/v1";
inline constexpr std::string_view kProjectPath = "/projects/:projectId";

// Opens the API group with the read-only guard built from the bag, and the project group.
APIGroups OpenAPIGroups(httpserver::Router& engine, const Handlers& handlers);

// Registers the areas' routes in the order they were added.
void Register(httpserver::Router& engine, const Handlers& handlers);

}  // namespace pluvo::http::routes
