/*
 * Hands the same three groups to each bound feature callback in list order; a callback chooses
 * whether its routes sit behind the read-only check by the group it registers on.
 */
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes {

APIGroups OpenAPIGroups(httpserver::Router& engine, const Handlers& handlers) {
  httpserver::RouteGroup api = engine.Group(kAPIBasePath);
  api.Use(middleware::ProjectReadOnly(handlers.require_project_writable));
  httpserver::RouteGroup project = api.Group(kProjectPath);
  return APIGroups{api, project, engine.Root()};
}

void Register(httpserver::Router& engine, const Handlers& handlers) {
  APIGroups groups = OpenAPIGroups(engine, handlers);
  for (const FeatureRoutes& add : handlers.feature_routes) {
    // An empty entry is skipped, so one unset feature does not stop those after it.
    if (add) add(groups);
  }
}

}  // namespace pluvo::http::routes
