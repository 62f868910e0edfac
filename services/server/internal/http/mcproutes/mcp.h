// MCP: the HTTP edge of the studio's MCP servers. Each internal endpoint checks the agent
// bridge token, the document and generation endpoints read the project, and the request is
// served by a stateless MCP transport over a server that the route's factory builds for this
// one request; a factory that is absent or gives none answers 400 "no server available".
// The external endpoint /mcp has no bridge check of its own.
//
//   http::mcproutes::MCP group = http::mcproutes::MCP::New(token, external, document, generation)
//                              .WithAssetLibrary(asset_library);
//   api.Any("/internal/agent/document-mcp", [group](Request& req, ResponseWriter& w) {
//     group.HandleInternalDocumentMCP(req, w);
//   });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "packages/mcp/sdk/server.h"

namespace pluvo::http::mcproutes {

// The server for one request, or nullptr when the request is not entitled to one.
using ServerFactory =
    std::function<std::shared_ptr<pluvo::mcp::sdk::Server>(httpserver::Request& req)>;
// The same for a project's server, given the cleaned project id.
using ProjectServerFactory = std::function<std::shared_ptr<pluvo::mcp::sdk::Server>(
    httpserver::Request& req, std::string_view project_id)>;

class MCP {
 public:
  // Keeps the first prompt-pack factory, none when none is given.
  static MCP New(std::string_view bridge_token, ServerFactory external,
                 ProjectServerFactory document, ProjectServerFactory generation,
                 std::vector<ServerFactory> prompt_pack = {});
  MCP WithAssetLibrary(ServerFactory factory) const;
  MCP WithProjectManagement(ServerFactory factory) const;
  MCP WithPluginTools(ServerFactory factory) const;
  MCP WithPromptPack(ServerFactory factory) const;

  void HandleExternalMCP(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleInternalDocumentMCP(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // The project from the route, mounted at the project-scoped path.
  void HandleProjectDocumentMCP(httpserver::Request& req, httpserver::ResponseWriter& w) const {
    HandleInternalDocumentMCP(req, w);
  }
  void HandleInternalGenerationMCP(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleProjectGenerationMCP(httpserver::Request& req, httpserver::ResponseWriter& w) const {
    HandleInternalGenerationMCP(req, w);
  }
  void HandleInternalPromptPackMCP(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleInternalAssetLibraryMCP(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleInternalPluginToolsMCP(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleInternalProjectMCP(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  // Allowed for a request the web agent bridge authorised, or whose bearer token is the
  // bridge token; otherwise answers 401.
  bool AuthorizeBridge(httpserver::Request& req, httpserver::ResponseWriter& w,
                       std::string_view kind) const;
  void ServeProject(httpserver::Request& req, httpserver::ResponseWriter& w, std::string_view kind,
                    std::string_view log_message, const ProjectServerFactory& factory) const;

  ServerFactory plugin_tools_server_;
  ServerFactory project_management_server_;
  ServerFactory asset_library_server_;
  std::string bridge_token_digest_;  // SHA-256 of the token; empty without a token
  ServerFactory external_server_;
  ProjectServerFactory document_server_;
  ProjectServerFactory generation_server_;
  ServerFactory prompt_pack_server_;
};

}  // namespace pluvo::http::mcproutes
