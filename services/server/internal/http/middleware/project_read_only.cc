#include "services/server/internal/http/middleware/project_read_only.h"

#include <string>

#include "packages/base/strings.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {

httpserver::Middleware ProjectReadOnly(ProjectWriteCheck require_writable) {
  return
      [check = std::move(require_writable)](httpserver::Request& req, httpserver::ResponseWriter& w,
                                            const httpserver::Next& next) {
        if (!check) return next();
        std::string project_id = req.Param("projectId");
        if (project_id.empty()) return next();
        if (strings::HasSuffix(req.RoutePattern(), "-mcp")) return next();
        const std::string& method = req.Method();
        if (method == "GET" || method == "HEAD" || method == "OPTIONS") return next();
        if (pluvo::Error err = check(project_id)) {
          return response::ErrorFromStatus(req, w, 403, err);
        }
        next();
      };
}

}  // namespace pluvo::http::middleware
