/*
 * Collects what an asset-library server needs and returns a step that adds a factory over it to
 * the endpoints made earlier. Optional services turn into unset members: active_run without an
 * agent facade, and both project callbacks without a document service. The callbacks hold their
 * service by shared pointer, so it lives as long as the step.
 */
#include <utility>

#include "services/server/internal/app/features/mcp/areas.h"
#include "services/server/internal/http/agentroutes/api.h"
#include "services/server/internal/mcpservers/assetlibrary/factory.h"

namespace pluvo::app::mcpmodule {

MCPStep AssetLibraryMCPServer(
    std::shared_ptr<const service::assetcatalog::Library> library,
    std::shared_ptr<service::media::MediaAssets> media,
    std::shared_ptr<const service::assetcatalog::assetuse::Service> asset_use,
    std::shared_ptr<service::workspacestate::Service> workspace, std::string workspace_dir,
    std::shared_ptr<const http::agentroutes::API> agent_api) {
  // media is copied, not moved, because the next initialiser reads it again; the members are
  // initialised in the order written, so a move would leave previews null.
  mcpservers::assetlibrary::FactoryDependencies deps{
      .library = std::move(library),
      .use = std::move(asset_use),
      .media = media,
      .previews = media ? media->ImagePreviews() : nullptr,
      .workspace_dir = std::move(workspace_dir)};
  // The run is looked up with the request's context: in the web target only the account
  // that owns the session can find it.
  if (agent_api) {
    deps.active_run = [agent_api](const Context& ctx, std::string_view session,
                                  std::string_view project) -> std::optional<std::string> {
      // A failed lookup becomes nullopt, so the ID that came with it is dropped.
      auto [run, ok] = agent_api->ResolveActiveAgentRunID(ctx, session, project);
      if (!ok) return std::nullopt;
      return run;
    };
  }
  if (workspace && workspace->Documents()) {
    std::shared_ptr<service::documents::Service> documents = workspace->Documents();
    deps.require_write = [documents](const Context& ctx, std::string_view project_id) {
      return documents->RequireAgentWritable(ctx, project_id);
    };
    deps.project_dir = [documents](const Context& ctx, std::string_view project_id) {
      return documents->ProjectDir(ctx, project_id);
    };
  }
  // The step passes its stored deps on without moving from them, so it can run again.
  return [deps = std::move(deps)](std::optional<http::mcproutes::MCP>& mcp) {
    if (mcp) mcp = mcp->WithAssetLibrary(mcpservers::assetlibrary::AssetLibraryFactory(deps));
  };
}

}  // namespace pluvo::app::mcpmodule
