// The groups every area registers its routes on, and what it registers on them: an area's
// handler package exports a FeatureRoutes, the area's module adds it to the bag, and the route
// table binds it, so no area needs a slot of its own. The handler packages depend on these
// names and the route table on nothing of theirs.
//
//   // storage/routes.h
//   void RegisterRoutes(routes::APIGroups& groups, const Storage& handler);
//   routes::FeatureRoutes Routes(Storage handler) {
//     return routes::BindRoutes(&RegisterRoutes, std::move(handler));
//   }
//   // the route area
//   handlers.feature_routes.push_back(storage::Routes(storage::NewStorage(service)));
#pragma once

#include <functional>
#include <utility>

#include "packages/httpserver/router.h"

namespace pluvo::http::routes {

struct APIGroups {
  httpserver::RouteGroup api;      // "/api/v1", behind the read-only guard
  httpserver::RouteGroup project;  // "/api/v1/projects/:projectId", a child of api
  httpserver::RouteGroup root;     // the router's root, outside the API and its guard
};

using FeatureRoutes = std::function<void(APIGroups& groups)>;

// A feature's register function over a copy of its handler group, as its Routes gives it.
template <typename Handler>
[[nodiscard]] FeatureRoutes BindRoutes(void (*register_routes)(APIGroups&, const Handler&),
                                       Handler handler) {
  return [register_routes, handler = std::move(handler)](APIGroups& groups) {
    register_routes(groups, handler);
  };
}

}  // namespace pluvo::http::routes
