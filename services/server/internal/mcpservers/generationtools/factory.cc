/*
 * Builds a new generation MCP server for each request from dependencies that the requests share.
 * The request's account picks the branch: without one the plain service and selection store are
 * used, with one both give way to account-bound views, and the tools are adapted once the server
 * is built.
 */
#include "services/server/internal/mcpservers/generationtools/factory.h"

#include <utility>

#include "packages/base/log.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::mcpservers::generationtools {

http::mcproutes::ProjectServerFactory GenerationServerFactory(GenerationRouteDeps deps) {
  // Held once behind a shared pointer, so copies of the returned callable share the dependencies.
  auto shared = std::make_shared<const GenerationRouteDeps>(std::move(deps));
  return [shared](httpserver::Request& req,
                  std::string_view project_id) -> std::shared_ptr<mcp::sdk::Server> {
    const GenerationRouteDeps& d = *shared;
    const std::string session_id = req.Query("sessionId");
    const std::string run_id =
        d.runtime ? protocol::ResolveAgentMCPRunID(req.Context(), *d.runtime, session_id,
                                                   project_id, req.Query("runId"))
                  : req.Query("runId");
    const std::string workspace_dir = d.runtime ? d.runtime->WorkspaceDir() : "";
    const std::string account = domain::AccountID(req.Context());
    std::shared_ptr<const GenerationService> service;
    std::shared_ptr<const GenerationSelectionStore> store;
    std::shared_ptr<const WebAgentGeneration> web;
    if (account.empty()) {
      service = d.generation;
      store = SelectionStoreOf(d.selections);
    } else {
      // Calling an empty std::function throws, so a missing d.web gives default dependencies
      // instead.
      web = std::make_shared<const WebAgentGeneration>(d.web ? d.web(account) : WebGenerationDeps{},
                                                       std::string(project_id), session_id, run_id);
      service = web;
      // Without selections the store stays null here.
      if (d.selections) store = SelectionStoreOf(d.selections->ForAccount(account));
    }
    Result<BuiltGenerationServer> built = NewAgentGenerationServer(
        workspace_dir, project_id, service, session_id, run_id, store, "http");
    if (!built.ok()) {
      Log().Error("generation mcp http server unavailable",
                  {{"project_id", domain::DiagnosticProjectID(project_id)},
                   {"error", built.error().Message()}});
      return nullptr;
    }
    // Has to follow the build, since it works on the finished server.
    if (web) ApplyWebGenerationTools(*built, web);
    return built->server;
  };
}

}  // namespace pluvo::mcpservers::generationtools
