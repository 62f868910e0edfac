// The web capability gate: marks every answer with its target in X-Quorvel-App-Target
// and, in the web target, lets through only routes whose handlers already honour the
// account scope (a fixed allow-list of route patterns and methods), refusing the global
// agent and the desktop-only pages.
//
//   router.Use(middleware::WebCapabilities(options.web_mode));
#pragma once

#include "packages/httpserver/request.h"
#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// Without gate_routes the web target's answers are only marked (the not-ready router,
// which routes nothing).
httpserver::Middleware WebCapabilities(bool web_mode, bool gate_routes = true);

// Whether the web target may serve this request (method, URL path, matched pattern).
bool WebIsolationRouteAllowed(const httpserver::Request& req);

}  // namespace pluvo::http::middleware
