// The agent routes of a project; so far the two retired document-operation routes, which
// answer 503.
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::internal {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterAgentRoutes(httpserver::RouteGroup& project, const Handlers& handlers) {
  if (handlers.document_operations) {
    const workspace::DocumentOperations ops = *handlers.document_operations;
    project.Post("/agent/document-operations",
                 [ops](Request& req, ResponseWriter& w) { ops.HandleDocumentOperations(req, w); });
    project.Post("/agent/document-operations/test", [ops](Request& req, ResponseWriter& w) {
      ops.HandleTestDocumentOperations(req, w);
    });
  }
}

}  // namespace pluvo::http::routes::internal
