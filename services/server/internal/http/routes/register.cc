#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes {

APIGroups OpenAPIGroups(httpserver::Router& engine, const Handlers& handlers) {
  httpserver::RouteGroup api = engine.Group(kAPIBasePath);
  api.Use(middleware::ProjectReadOnly(handlers.require_project_writable));
  httpserver::RouteGroup project = api.Group(kProjectPath);
  return APIGroups{api, project};
}

void Register(httpserver::Router& engine, const Handlers& handlers) {
  // The area tables register on these groups as their handler groups join the bag.
  APIGroups groups = OpenAPIGroups(engine, handlers);
  (void)groups;
}

}  // namespace pluvo::http::routes
