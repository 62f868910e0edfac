// The MCP endpoints: the external server at /mcp, and the agents' internal servers under
// the API group, each accepting every method so that the transport answers what it does
// not serve.
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::internal {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterMCPRoutes(httpserver::RouteGroup& root, httpserver::RouteGroup& api,
                       const Handlers& handlers) {
  if (!handlers.mcp) return;
  const mcp::MCP m = *handlers.mcp;
  root.Any("/mcp", [m](Request& req, ResponseWriter& w) { m.HandleExternalMCP(req, w); });
  api.Any("/internal/agent/document-mcp",
          [m](Request& req, ResponseWriter& w) { m.HandleInternalDocumentMCP(req, w); });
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

}  // namespace pluvo::http::routes::internal
