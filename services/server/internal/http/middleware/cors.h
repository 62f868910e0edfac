// The cross-origin checks, one per target. The desktop form accepts only local origins;
// the web form accepts only the server's own origin (configured, or the request's Host).
// Both answer a preflight (OPTIONS) with 204 and refuse with 403, empty bodies, before
// any later member runs.
//
//   router.Use(web_mode ? middleware::WebCORS(options.web_origin) : middleware::LocalCORS());
#pragma once

#include <string_view>

#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// True for file: origins and for app:, http: and https: origins on localhost,
// 127.0.0.1 or ::1 (the host compared exactly as written).
bool IsAllowedLocalOrigin(std::string_view origin);

httpserver::Middleware LocalCORS();
httpserver::Middleware WebCORS(std::string_view web_origin);

}  // namespace pluvo::http::middleware
