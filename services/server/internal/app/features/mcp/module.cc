#include "services/server/internal/app/features/mcp/module.h"

#include <memory>
#include <utility>
#include <vector>

#include "services/server/internal/app/features/mcp/areas.h"

namespace pluvo::app::mcpmodule {

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  std::shared_ptr<service::generation::core::GenerationService> generation =
      shared.generation_service;
  std::vector<http::router::AreaBuilder> areas = {
      MCPRouteArea(shared.config.agent_bridge_token, shared.agent_api, generation,
                   shared.workspace_state, shared.skill_registry, shared.pack_scopes),
      AssetLibraryMCPRouteArea(shared.library, shared.media_assets, shared.asset_use,
                               shared.workspace_state, shared.config.workspace_dir,
                               shared.agent_api),
      AgentToolMCPRouteArea(shared.agent_api, shared.workspace_state, shared.tool_sessions,
                            shared.agent_events),
      PromptPackMCPRouteArea(shared.prompt_packs, shared.skill_registry, shared.workspace_state,
                             shared.runtime_assets, shared.agent_api),
  };
  return Feature{.routes = [areas = std::move(areas)](http::router::Handlers& handlers) {
    for (const http::router::AreaBuilder& area : areas) area(handlers);
  }};
}

}  // namespace pluvo::app::mcpmodule
