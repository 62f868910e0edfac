/*
 * Ties URL paths to the Handle methods of MCP through small lambdas. Routes packs RegisterRoutes
 * with a handler for the route table, which supplies the groups to bind on; after that a request
 * goes from its path straight to one method. The bridge and project checks live in those methods,
 * not here, so a new internal endpoint must call them itself.
 */
#include "services/server/internal/http/mcproutes/routes.h"

#include <utility>

namespace pluvo::http::mcproutes {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const MCP& handler) {
  // Each lambda captures its own copy, so the bound routes do not depend on the handler reference
  // after this function returns.
  const MCP m = handler;
  httpserver::RouteGroup& api = groups.api;
  groups.root.Any("/mcp", [m](Request& req, ResponseWriter& w) { m.HandleExternalMCP(req, w); });
  api.Any("/internal/agent/document-mcp",
          [m](Request& req, ResponseWriter& w) { m.HandleInternalDocumentMCP(req, w); });
  // Ends in the same code as the path above; the difference is that the project id comes from the
  // path segment.
  api.Any("/internal/projects/:projectId/agent/document-mcp",
          [m](Request& req, ResponseWriter& w) { m.HandleProjectDocumentMCP(req, w); });
  api.Any("/internal/agent/generation-mcp",
          [m](Request& req, ResponseWriter& w) { m.HandleInternalGenerationMCP(req, w); });
  api.Any("/internal/projects/:projectId/agent/generation-mcp",
          [m](Request& req, ResponseWriter& w) { m.HandleProjectGenerationMCP(req, w); });
  api.Any("/internal/agent/prompt-pack-mcp",
          [m](Request& req, ResponseWriter& w) { m.HandleInternalPromptPackMCP(req, w); });
  api.Any("/internal/agent/asset-library-mcp",
          [m](Request& req, ResponseWriter& w) { m.HandleInternalAssetLibraryMCP(req, w); });
  api.Any("/internal/agent/plugin-tools-mcp",
          [m](Request& req, ResponseWriter& w) { m.HandleInternalPluginToolsMCP(req, w); });
  api.Any("/internal/agent/project-mcp",
          [m](Request& req, ResponseWriter& w) { m.HandleInternalProjectMCP(req, w); });
}

routes::FeatureRoutes Routes(MCP handler) {
  return routes::BindRoutes(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::mcproutes
