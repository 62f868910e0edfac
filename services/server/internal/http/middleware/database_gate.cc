/*
 * Asks outage before an API request goes on, and after the handler has returned hands failed the
 * database error left on the request, if there is one.
 */
#include "services/server/internal/http/middleware/database_gate.h"

#include <string>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {

httpserver::Middleware DatabaseGate(DatabaseOutage outage, DatabaseFailed failed) {
  return
      [outage = std::move(outage), failed = std::move(failed)](
          httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Next& next) {
        const std::string& path = req.Path();
        // An empty outage turns the whole gate off, the report to failed included.
        if (!outage || path == "/api/v1/health" || !strings::HasPrefix(path, "/api/"))
          return next();
        if (outage()) {
          // Keeps caches from serving the 503 once the database is back.
          w.Header().Set("Cache-Control", "no-store");
          return response::Error(req, w, 503, domain::ErrDatabaseUnavailable.Message());
        }
        next();
        if (!failed) return;
        if (const auto* met = req.ValueAs<pluvo::Error>(response::kDatabaseFailureKey))
          failed(*met);
      };
}

}  // namespace pluvo::http::middleware
