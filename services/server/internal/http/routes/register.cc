#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes {

APIGroups OpenAPIGroups(httpserver::Router& engine, const Handlers& handlers) {
  httpserver::RouteGroup api = engine.Group(kAPIBasePath);
  api.Use(middleware::ProjectReadOnly(handlers.require_project_writable));
  httpserver::RouteGroup project = api.Group(kProjectPath);
  return APIGroups{api, project, engine.Root()};
}

void Register(httpserver::Router& engine, const Handlers& handlers) {
  httpserver::RouteGroup root = engine.Root();
  internal::RegisterRootRoutes(root, handlers);
  APIGroups groups = OpenAPIGroups(engine, handlers);
  internal::RegisterCoreRoutes(groups.api, handlers);
  internal::RegisterGenerationQueueRoutes(groups.api, handlers);
  internal::RegisterSettingsRoutes(groups.api, handlers);
  internal::RegisterGenerationRoutes(groups.api, handlers);
  internal::RegisterProjectRoutes(groups.project, handlers);
  for (const FeatureRoutes& add : handlers.feature_routes) {
    if (add) add(groups);
  }
}

}  // namespace pluvo::http::routes
