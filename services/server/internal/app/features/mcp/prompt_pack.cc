/*
 * Prepares the dependencies of the authoring server once and returns a step that adds its factory
 * to endpoints already made. A null workspace or agent facade is turned into a null selections or
 * runtime member here. The step itself does nothing when no endpoints exist.
 */
#include <utility>

#include "services/server/internal/app/features/mcp/areas.h"
#include "services/server/internal/app/mcpsources/mcp_sources.h"
#include "services/server/internal/mcpservers/promptpack/factory.h"

namespace pluvo::app::mcpmodule {

MCPStep PromptPackMCPServer(std::shared_ptr<const service::promptpacks::PromptPackService> packs,
                            std::shared_ptr<const service::skill::Registry> skills,
                            std::shared_ptr<service::workspacestate::Service> workspace,
                            std::shared_ptr<service::pluginstore::RuntimeAssets> runtime_assets,
                            std::shared_ptr<const http::agentroutes::API> agent_api) {
  mcpservers::promptpack::PromptPackRouteDeps deps{
      .packs = std::move(packs),
      .skills = std::move(skills),
      .selections = workspace ? workspace->Selections() : nullptr,
      .plugins = mcpservers::runtimeassets::PluginAssetsOver(std::move(runtime_assets)),
      .runtime = agent_api ? mcpsources::NewRuntimeConfigSource(agent_api) : nullptr};
  // deps is kept in the closure and not moved out of it, so a second run builds its factory from
  // the same services.
  return [deps = std::move(deps)](std::optional<http::mcproutes::MCP>& mcp) {
    if (mcp) mcp = mcp->WithPromptPack(mcpservers::promptpack::PromptPackServerFactory(deps));
  };
}

}  // namespace pluvo::app::mcpmodule
