/*
 * Composes the MCP feature in two stages. Start builds the steps at once from the shared services;
 * the returned routes function later runs them in turn over one optional that begins empty, and
 * registers the result. Each step sees what the earlier ones left, so the order of the list is
 * part of the behaviour.
 */
#include "services/server/internal/app/features/mcp/module.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "services/server/internal/app/features/mcp/areas.h"
#include "services/server/internal/http/mcproutes/routes.h"

namespace pluvo::app::mcpmodule {

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  std::shared_ptr<service::generation::core::GenerationService> generation =
      shared.generation_service;
  // MCPEndpoints has to stay first: the steps that add factories leave an empty mcp empty, so one
  // placed before it would be lost.
  std::vector<MCPStep> steps = {
      MCPEndpoints(shared.config.agent_bridge_token, shared.agent_api, generation,
                   shared.workspace_state, shared.skill_registry, shared.pack_scopes),
      AssetLibraryMCPServer(shared.library, shared.media_assets, shared.asset_use,
                            shared.workspace_state, shared.config.workspace_dir, shared.agent_api),
      AgentToolMCPServers(shared.agent_api, shared.workspace_state, shared.tool_sessions,
                          shared.agent_events),
      PromptPackMCPServer(shared.prompt_packs, shared.skill_registry, shared.workspace_state,
                          shared.runtime_assets, shared.agent_api),
  };
  return Feature{.routes = [steps = std::move(steps)](http::router::Handlers& handlers) {
    std::optional<http::mcproutes::MCP> mcp;
    for (const MCPStep& step : steps) step(mcp);
    if (mcp) handlers.feature_routes.push_back(http::mcproutes::Routes(std::move(*mcp)));
  }};
}

}  // namespace pluvo::app::mcpmodule
