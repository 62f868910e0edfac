// Register binds the route table to the router: the root routes, the API group under
// "/api/v1" guarded by the project read-only check, and the project group below it, each
// area's table in turn. The router's own middleware must be installed first; the edition
// extension's routes and the no-route answer follow after it.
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

// Registers every route of the bag's handler groups, then the features' own routes in the
// order they were added.
void Register(httpserver::Router& engine, const Handlers& handlers);

namespace internal {
// The area tables, each registering the routes of the bag's filled slots.
void RegisterRootRoutes(httpserver::RouteGroup& root, const Handlers& handlers);
void RegisterCoreRoutes(httpserver::RouteGroup& api, const Handlers& handlers);
void RegisterSettingsRoutes(httpserver::RouteGroup& api, const Handlers& handlers);
void RegisterProjectRoutes(httpserver::RouteGroup& project, const Handlers& handlers);
// Called by RegisterProjectRoutes after the project's own routes.
void RegisterAgentRoutes(httpserver::RouteGroup& project, const Handlers& handlers);
// The generation table of the API group, the queue view and settings, and the project's
// generation routes and notifications (last).
void RegisterGenerationRoutes(httpserver::RouteGroup& api, const Handlers& handlers);
void RegisterGenerationQueueRoutes(httpserver::RouteGroup& api, const Handlers& handlers);
void RegisterProjectGenerationRoutes(httpserver::RouteGroup& project, const Handlers& handlers);
void RegisterProjectGenerationNotificationRoutes(httpserver::RouteGroup& project,
                                                 const Handlers& handlers);
}  // namespace internal

}  // namespace pluvo::http::routes
