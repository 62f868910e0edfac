// The debug-route gate: while debug routes are hidden, "/api/v1/debug" and everything
// below it answer 404 "api route not found" with the no-store headers.
//
//   if (!options.debug_routes_enabled) router.Use(middleware::DebugRouteGate());
#pragma once

#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

httpserver::Middleware DebugRouteGate();

}  // namespace pluvo::http::middleware
