// The bag the full router registers its routes from is the route table's own
// (routes::Handlers); the application's areas and features add their routes and access
// checks to it before the routes are bound.
//
//   AreaBuilder system_routes = [&](Handlers& h) {
//     h.feature_routes.push_back(system::Routes(NewHealth(ready, identity)));
//   };
//   Result<httpserver::Router> full = NewRouter(tree, {system_routes}, options);
#pragma once

#include <functional>

#include "services/server/internal/http/routes/handlers.h"

namespace pluvo::http::router {

using Handlers = routes::Handlers;

// Fills some slots of the bag.
using AreaBuilder = std::function<void(Handlers& handlers)>;

}  // namespace pluvo::http::router
