// The bag the full router registers its routes from is the route table's own
// (routes::Handlers); the application's area builders fill it before the routes are
// bound, and a slot that no builder fills stays empty.
//
//   AreaBuilder system_routes = [&](Handlers& h) { h.health = NewHealth(ready, identity); };
//   Result<httpserver::Router> full = NewRouter(tree, {system_routes}, options);
#pragma once

#include <functional>

#include "services/server/internal/http/routes/handlers.h"

namespace pluvo::http::router {

using Handlers = routes::Handlers;

// Fills some slots of the bag.
using AreaBuilder = std::function<void(Handlers& handlers)>;

}  // namespace pluvo::http::router
