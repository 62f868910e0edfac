#include "services/server/internal/http/middleware/project_read_only.h"

#include <algorithm>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {
namespace {

bool Reads(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// The project the request names, cleaned as its handler cleans it; "" for none.
std::string NamedProject(const httpserver::Request& req, bool* from_query) {
  std::string raw = req.Param("projectId");
  *from_query = raw.empty();
  if (*from_query) raw = req.Query("projectId");
  std::string id = domain::CleanProjectID(raw);
  // The agent layer's account-wide scope is no project to look up.
  if (*from_query && id == domain::kGlobalProjectID) return "";
  return id;
}

// After the handler: a 5xx, or a 404 for a record that was not there, given while the project
// does not exist (it never did, or went away while the request ran) becomes the 404 of a
// missing project. Any other answer, and a refusal that stands (a 503 without Retry-After),
// is the route's own.
void AnswerMissingProject(httpserver::Request& req, httpserver::ResponseWriter& w,
                          const ProjectWriteCheck& check, const std::string& project_id,
                          size_t outer_headers) {
  if (w.Deferred() || w.Committed()) return;
  if (w.Status() < 500 && !response::AnsweredNotFoundFailure(req)) return;
  if (response::IsStandingRefusal(w)) return;
  const pluvo::Error err = check(project_id);
  if (!err || err.Kind() != ErrorKind::kNotFound) return;
  // Headers of the members before this one (origin, request id) stay on the answer.
  const std::vector<httpserver::Headers::Field>& fields = w.Header().Fields();
  std::vector<httpserver::Headers::Field> kept(
      fields.begin(),
      fields.begin() + static_cast<ptrdiff_t>(std::min(outer_headers, fields.size())));
  if (!w.Reset()) return;
  for (const auto& [name, value] : kept) w.Header().Add(name, value);
  response::Error(req, w, 404, kProjectNotFoundMessage);
}

}  // namespace

httpserver::Middleware ProjectReadOnly(ProjectWriteCheck require_writable) {
  return
      [check = std::move(require_writable)](httpserver::Request& req, httpserver::ResponseWriter& w,
                                            const httpserver::Next& next) {
        if (!check) return next();
        if (strings::HasSuffix(req.RoutePattern(), "-mcp")) return next();
        bool from_query = false;
        const std::string project_id = NamedProject(req, &from_query);
        // No project, or an id that is none at all, which its handler refuses as invalid.
        if (project_id.empty()) return next();
        // What a route without the parameter may write is its own to decide.
        if (!from_query && !Reads(req.Method())) {
          if (pluvo::Error err = check(project_id)) {
            return response::ErrorFromStatus(req, w, 403, err);
          }
        }
        const size_t outer_headers = w.Header().Fields().size();
        next();
        AnswerMissingProject(req, w, check, project_id, outer_headers);
      };
}

}  // namespace pluvo::http::middleware
