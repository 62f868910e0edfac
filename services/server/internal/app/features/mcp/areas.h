// The steps that compose the MCP endpoints, in the order the feature runs them: the
// endpoints first, then the server factories each adds to them; the feature registers the
// routes of what they made once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "services/server/internal/app/service_declarations.h"
#include "services/server/internal/http/mcproutes/mcp.h"
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/skill/registry.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::mcpmodule {

// One step: the first makes the endpoints, each later one adds its factories to what the
// steps before it made (and leaves none as none).
using MCPStep = std::function<void(std::optional<http::mcproutes::MCP>& mcp)>;

// The MCP endpoints behind the agent bridge token. The generation endpoints build a server per
// request over the generation service and the workspace's selection cards, the document
// endpoints one over the workspace's documents and the skill registry, each bound through the
// agent facade to the session's live run, its document scope and its event stream; the
// external endpoint serves the workspace without a run.
[[nodiscard]] MCPStep MCPEndpoints(
    std::string bridge_token, std::shared_ptr<const http::agentroutes::API> agent_api,
    std::shared_ptr<service::generation::core::GenerationService> generation,
    std::shared_ptr<service::workspacestate::Service> workspace,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes);
// The asset-library MCP server factory on the MCP endpoints (after MCPEndpoints), over the
// library, the media facade with its image previews, the asset-use service and the
// documents' write check and project directories; a server is built only for a session's
// active run as the agent facade names it.
[[nodiscard]] MCPStep AssetLibraryMCPServer(
    std::shared_ptr<const service::assetcatalog::Library> library,
    std::shared_ptr<service::media::MediaAssets> media,
    std::shared_ptr<const service::assetcatalog::assetuse::Service> asset_use,
    std::shared_ptr<service::workspacestate::Service> workspace, std::string workspace_dir,
    std::shared_ptr<const http::agentroutes::API> agent_api);
// The project management and plug-in tools MCP server factories on the MCP endpoints (after
// MCPEndpoints): the account-wide agent's project tools over the workspace's project
// metadata, and a run's plug-in tools over its tool session with confirmation cards; both
// find the session's active run through the agent facade and show their cards on the agent
// event broker.
[[nodiscard]] MCPStep AgentToolMCPServers(
    std::shared_ptr<const http::agentroutes::API> agent_api,
    std::shared_ptr<service::workspacestate::Service> workspace,
    std::shared_ptr<const service::pluginstore::ToolSessions> tool_sessions,
    std::shared_ptr<service::events::AgentEventBroker> agent_events);
// The global authoring server factory on the prompt-pack MCP endpoint (after MCPEndpoints),
// over the pack service, the skill registry, the workspace's selection cards, the plug-ins'
// runtime assets and the agent facade's live runs and event buses.
[[nodiscard]] MCPStep PromptPackMCPServer(
    std::shared_ptr<const service::promptpacks::PromptPackService> packs,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<service::workspacestate::Service> workspace,
    std::shared_ptr<service::pluginstore::RuntimeAssets> runtime_assets,
    std::shared_ptr<const http::agentroutes::API> agent_api);

}  // namespace pluvo::app::mcpmodule
