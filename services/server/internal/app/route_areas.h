// The area builders of the full router that the features do not bring: each fills the slots
// of the handler bag for one area of the API from the services assembled before it. A new
// area is a feature (feature.h), not one more builder here.
//
//   std::vector<http::router::AreaBuilder> areas = {
//       SystemRouteArea(readiness, options), ProjectRouteArea(workspace_state, api, web_mode)};
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "packages/sqldb/handle.h"
#include "services/server/internal/app/feature.h"
#include "services/server/internal/app/service_declarations.h"
#include "services/server/internal/config/server_config.h"
#include "services/server/internal/http/router/handlers.h"
#include "services/server/internal/http/router/router.h"
#include "services/server/internal/http/system/health.h"
#include "services/server/internal/mcpservers/catalog/catalog.h"
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/pluginstore/service.h"
#include "services/server/internal/service/promptcatalog/catalog.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app {

// The model plug-in settings routes and page files over the package manager and the plug-in
// tool services, either of which may be absent; and the Settings group's runtime project,
// model platform, JianYing drafts folder and UI preference routes over the settings service
// and the runtime manager, with the model connection and account bridge routes over the
// model connection service, and the coding agent's MCP routes over the runtime tools service
// and the plug-ins' MCP servers (the tool catalog with the built-in servers), and the pi
// account routes over the pi account manager.
[[nodiscard]] http::router::AreaBuilder SettingsRouteArea(
    std::shared_ptr<service::pluginstore::Service> model_plugins,
    std::shared_ptr<http::settings::ModelPluginExtensions> extensions = nullptr,
    std::shared_ptr<service::settings::Settings> settings = nullptr,
    std::shared_ptr<service::runtimemanager::Manager> runtime_manager = nullptr,
    std::shared_ptr<service::providerconnection::models::Connections> model_connections = nullptr,
    std::shared_ptr<service::runtimemanager::runtimetools::Service> runtime_tools = nullptr,
    std::shared_ptr<service::pluginstore::PluginMCPServers> plugin_mcp = nullptr,
    std::shared_ptr<service::providerconnection::piaccount::Manager> pi_account = nullptr,
    // The built-in MCP servers the tool catalog builds in memory, over the workspace.
    std::shared_ptr<service::workspacestate::Service> workspace = nullptr,
    std::vector<mcpservers::catalog::BuiltinServer> builtin_mcp = {});

// The provider API key, sign-in and generation provider setup routes over the credential
// service, the sign-in registry and the settings service, any of which may be absent.
[[nodiscard]] http::router::AreaBuilder ProviderCredentialsRouteArea(
    std::shared_ptr<service::credentials::Service> credentials,
    std::shared_ptr<service::providerconnection::login::Service> connections,
    std::shared_ptr<service::settings::Settings> settings);

// The generation routes over the generation service; none without it. In the web target a
// notification stream needs a signed-in account.
[[nodiscard]] http::router::AreaBuilder GenerationRouteArea(
    std::shared_ptr<const service::generation::core::GenerationService> generation, bool web_mode,
    EventStreamIntervals streams = {});

// The agent session, message and decision routes over the agent facade, and the session
// attachments over the facade's attachment store; a deleted session's files go through the
// chat service (the account's when the request has one).
[[nodiscard]] http::router::AreaBuilder AgentRouteArea(std::shared_ptr<http::agentroutes::API> api,
                                                       std::shared_ptr<service::chat::Service> chat,
                                                       EventStreamIntervals streams = {});
// The agent runtime configuration routes over the inspector; without it they answer 503.
[[nodiscard]] http::router::AreaBuilder AgentRuntimeRouteArea(
    std::shared_ptr<agentmodule::RuntimeConfigInspector> inspector);

}  // namespace pluvo::app
