#include "services/server/internal/http/middleware/project_read_only.h"

#include <string>

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {

httpserver::Middleware ProjectReadOnly(ProjectWriteCheck require_writable) {
  return
      [check = std::move(require_writable)](httpserver::Request& req, httpserver::ResponseWriter& w,
                                            const httpserver::Next& next) {
        if (!check) return next();
        std::string project_id = req.Param("projectId");
        // A route without the parameter may name its project in the query. Only a project that
        // does not exist is answered here for it: what such a route may write is its own.
        const bool from_query = project_id.empty();
        if (from_query) project_id = strings::TrimSpaceCopy(req.Query("projectId"));
        // An id that is no project id at all is its handler's to refuse as invalid.
        if (project_id.empty() || domain::CleanProjectID(project_id).empty()) return next();
        if (strings::HasSuffix(req.RoutePattern(), "-mcp")) return next();
        const std::string& method = req.Method();
        const bool reads = method == "GET" || method == "HEAD" || method == "OPTIONS";
        pluvo::Error err = check(project_id);
        // One answer for a project that does not exist, whatever the route below it: the
        // handlers would each meet the missing registration in their own way.
        if (err && err.Kind() == ErrorKind::kNotFound) {
          return response::Error(req, w, 404, kProjectNotFoundMessage);
        }
        // A read of a project that exists goes on, read-only or not; so does a read whose
        // check failed for another cause, which its handler meets and answers itself.
        if (err && !reads && !from_query) return response::ErrorFromStatus(req, w, 403, err);
        next();
      };
}

}  // namespace pluvo::http::middleware
