/*
 * Builds one tool server per request. The dependencies are stored once behind a shared pointer,
 * and the returned callback derives a config from the request, adds a scope callback to it and
 * passes it to NewDocumentServerFromWorkspace. A null result means that the request gets no
 * server.
 */
#include "services/server/internal/mcpservers/document/factory.h"

#include <string>
#include <utility>

#include "packages/base/log.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/mcpservers/document/server.h"

namespace pluvo::mcpservers::document {

http::mcproutes::ProjectServerFactory DocumentServerFactory(DocumentRouteDeps deps) {
  auto shared = std::make_shared<const DocumentRouteDeps>(std::move(deps));
  return [shared](httpserver::Request& req,
                  std::string_view project_id) -> std::shared_ptr<mcp::sdk::Server> {
    const DocumentRouteDeps& d = *shared;
    // No config can be derived without a runtime source, so the request gets no server; unlike a
    // failed build, this exit logs nothing.
    if (!d.runtime) return nullptr;
    protocol::DocumentConfig config = protocol::DocumentMCPConfigFromHTTPRequest(req, *d.runtime);
    // The scope callback lives on inside the config after this call returns, so it captures an
    // owned copy instead of the caller's view.
    const std::string project(project_id);
    config.document_scope =
        [scopes = d.document_scope, project, session = config.session_id,
         run = config.run_id](const Context& ctx) -> Result<protocol::AgentDocumentToolScope> {
      // Checked when a scope is asked for, not at build time, so the server still starts and lists
      // its tools.
      if (!scopes) return Error("Agent application unavailable", ErrorKind::kUnavailable);
      return scopes(ctx, project, session, run);
    };
    // Copied now because config is moved into the builder before the failure log needs them.
    const std::string session_id = config.session_id, run_id = config.run_id;
    const std::string account = domain::AccountID(req.Context());
    std::shared_ptr<const service::documents::Service> documents;
    if (!account.empty() && d.workspace && d.workspace->Documents()) {
      documents = d.workspace->Documents()->ForAccount(account);
    }
    Result<BuiltDocumentServer> built =
        NewDocumentServerFromWorkspace(d.workspace, project_id, "http", d.skills, d.scopes,
                                       std::move(config), std::move(documents));
    if (!built.ok()) {
      Log().Error("document mcp http server unavailable",
                  {{"project_id", domain::DiagnosticProjectID(project_id)},
                   {"session_id", session_id},
                   {"run_id", run_id},
                   {"error", built.error().Message()}});
      return nullptr;
    }
    if (!account.empty()) built->server->RemoveTools({"load_skill"});
    return built->server;
  };
}

}  // namespace pluvo::mcpservers::document
