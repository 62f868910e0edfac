/*
 * Builds one generation MCP server per request and project, in one of two shapes. Without an
 * account on the request's context, the server works on the shared generation core and selections.
 * With one, the core, documents and selections are first narrowed to that account, and extra web
 * tools are applied after the build. The run id and workspace directory come from the runtime when
 * there is one.
 */
#include "services/server/internal/app/mcp/generation/factory.h"

#include <utility>

#include "packages/base/log.h"
#include "services/server/internal/app/mcp/generation/core_service.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/generation/core/generation_service.h"

namespace pluvo::app::mcp::generation {
namespace {

namespace dg = domain::generation;
using CoreService = service::generation::core::GenerationService;

// Dependencies that are absent leave their fields unset in the result, so a route without
// documents has no document listing callback.
WebGenerationDeps WebDepsFor(const GenerationRouteDeps& deps, const std::string& account) {
  WebGenerationDeps web{.scopes = deps.scopes};
  if (deps.generation) {
    // The service and the callback below hold the same account-bound core; capturing the shared
    // pointer keeps it alive after this function returns.
    auto mine = std::make_shared<const CoreService>(deps.generation->ForAccount(account));
    web.service = CoreGenerationService(mine);
    web.update_selected_asset = [mine](const Context& ctx, std::string_view project_id,
                                       dg::UpdateSelectedGenerationAssetRequest request) {
      return mine->UpdateSelectedGenerationAsset(ctx, project_id, std::move(request));
    };
  }
  if (deps.documents) {
    std::shared_ptr<const service::documents::Service> mine = deps.documents->ForAccount(account);
    web.list_document_resources = [mine](const Context& ctx, std::string_view project_id) {
      return mine->ListWorkspaceDocumentResources(ctx, project_id);
    };
  }
  return web;
}

}  // namespace

http::mcp::ProjectServerFactory GenerationServerFactory(GenerationRouteDeps deps) {
  auto shared = std::make_shared<const GenerationRouteDeps>(std::move(deps));
  return [shared](httpserver::Request& req,
                  std::string_view project_id) -> std::shared_ptr<::pluvo::mcp::sdk::Server> {
    const GenerationRouteDeps& d = *shared;
    const std::string session_id = req.Query("sessionId");
    // With a runtime, a run it reports as active for this session and project wins over the runId
    // in the query.
    const std::string run_id =
        d.runtime ? protocol::ResolveAgentMCPRunID(*d.runtime, session_id, project_id,
                                                   req.Query("runId"))
                  : req.Query("runId");
    const std::string workspace_dir = d.runtime ? d.runtime->WorkspaceDir() : "";
    const std::string account = domain::AccountID(req.Context());
    std::shared_ptr<const GenerationService> service;
    std::shared_ptr<const GenerationSelectionStore> store;
    std::shared_ptr<const WebAgentGeneration> web;
    if (account.empty()) {
      service = CoreGenerationService(d.generation);
      store = SelectionStoreOf(d.selections);
    } else {
      web = std::make_shared<const WebAgentGeneration>(WebDepsFor(d, account),
                                                       std::string(project_id), session_id, run_id);
      service = web;
      // Without selections the store stays null and is passed on that way.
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
    // Needs a server that was built successfully, hence after the error check; web is set only on
    // the account path.
    if (web) ApplyWebGenerationTools(*built, web);
    return built->server;
  };
}

}  // namespace pluvo::app::mcp::generation
