/*
 * Compares the request path with the debug prefix and answers a match itself, so next() runs only
 * for other paths.
 */
#include "services/server/internal/http/middleware/debug_gate.h"

#include "packages/base/strings.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/headers.h"

namespace pluvo::http::middleware {

httpserver::Middleware DebugRouteGate() {
  return [](httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Next& next) {
    const std::string& path = req.Path();
    // The slash ends the prefix, so "/api/v1/debugger" passes; the bare path therefore needs its
    // own comparison.
    if (path == "/api/v1/debug" || strings::HasPrefix(path, "/api/v1/debug/")) {
      response::WriteNoStoreHeaders(w);
      response::ErrorWithReason(req, w, 404, "", {}, "api route not found");
      return;
    }
    next();
  };
}

}  // namespace pluvo::http::middleware
