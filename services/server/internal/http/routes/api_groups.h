// The groups the route tables register on, and what a feature registers on them itself: a
// feature's handler package exports a FeatureRoutes, its route area adds it to the bag, and
// the route table binds it after its own tables, so a new feature needs no slot of its own.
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
