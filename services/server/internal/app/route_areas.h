// The area builders of the full router: each fills the slots of the handler bag for one
// area of the API from the services assembled before it. A new area is one more file
// here and one more line in AssembleHTTP.
//
//   std::vector<http::router::AreaBuilder> areas = {
//       SystemRouteArea(readiness, options), ProjectRouteArea(workspace_state, api, web_mode)};
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "packages/sqldb/handle.h"
#include "services/server/internal/config/server_config.h"
#include "services/server/internal/http/router/handlers.h"
#include "services/server/internal/http/router/router.h"
#include "services/server/internal/http/system/health.h"
#include "services/server/internal/mcpservers/catalog/catalog.h"
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/browserdownload/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/modelplugins/service.h"
#include "services/server/internal/service/projectpacksettings/settings.h"
#include "services/server/internal/service/promptcatalog/catalog.h"
#include "services/server/internal/service/promptlibrary/library.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workflow/flow_interfaces.h"
#include "services/server/internal/service/workflow/flow_run_service.h"
#include "services/server/internal/service/workflow/workflow_document_service.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::service::agentdebug {
class Store;
}  // namespace pluvo::service::agentdebug
namespace pluvo::service::media {
class ProjectAssets;
}  // namespace pluvo::service::media
namespace pluvo::http::agent {
class API;
}  // namespace pluvo::http::agent
namespace pluvo::service::chat {
class Service;
}  // namespace pluvo::service::chat
namespace pluvo::service::agent {
class AgentApplication;
}  // namespace pluvo::service::agent
namespace pluvo::repository::agents {
class AgentCoordinatorStateStore;
}  // namespace pluvo::repository::agents

namespace pluvo::service::generation::core {
class GenerationService;
}  // namespace pluvo::service::generation::core
namespace pluvo::service::settings {
class Settings;
}  // namespace pluvo::service::settings
namespace pluvo::service::runtimemanager {
class Manager;
}  // namespace pluvo::service::runtimemanager
namespace pluvo::service::runtimemanager::tools {
class Service;
}  // namespace pluvo::service::runtimemanager::tools
namespace pluvo::service::modelplugins {
class PluginMCPServers;
class RuntimeAssets;
}  // namespace pluvo::service::modelplugins
namespace pluvo::service::events {
class AgentEventBroker;
}  // namespace pluvo::service::events
namespace pluvo::service::modelplugins {
class ToolSessions;
}  // namespace pluvo::service::modelplugins

namespace pluvo::service::credentials {
class Service;
}  // namespace pluvo::service::credentials
namespace pluvo::service::providerconnection::models {
class Connections;
}  // namespace pluvo::service::providerconnection::models
namespace pluvo::service::providerconnection::piaccount {
class Manager;
}  // namespace pluvo::service::providerconnection::piaccount
namespace pluvo::service::providerconnection::login {
class Service;
}  // namespace pluvo::service::providerconnection::login
namespace pluvo::service::settings {
class Settings;
}  // namespace pluvo::service::settings

namespace pluvo::app::agentmodule {
class RuntimeConfigInspector;
}  // namespace pluvo::app::agentmodule

namespace pluvo::app {

// The agent debug routes over the run diagnostics store, with the run reports of the agent
// facade, the run messages of the chat service, the sessions and runs of the agent
// application and the coordinator's run list where they exist.
[[nodiscard]] http::router::AreaBuilder AgentDebugRouteArea(
    std::shared_ptr<service::agentdebug::Store> store, std::shared_ptr<http::agent::API> api,
    std::shared_ptr<service::chat::Service> chat,
    std::shared_ptr<service::agent::AgentApplication> application,
    std::shared_ptr<repository::agents::AgentCoordinatorStateStore> runs);

// What the system endpoints read through; each one left empty leaves its routes to answer
// that the service is unavailable (or leaves them out, for the internal publish route).
struct SystemEndpointServices {
  // The online business service's API base URL, for announcements.
  std::string announcement_base_url;
  // The agent bridge token child processes present when they publish events.
  std::string bridge_token;  // a secret: never logged
  std::shared_ptr<http::agent::API> api;
  std::shared_ptr<const service::generation::core::GenerationService> generation;
  // Catalog entries after the two system instructions: the MCP server instructions and the
  // material built at run time.
  service::promptcatalog::Loader more_system_prompts;
};

// The catalog's sources: the two system instructions, then what more gives.
[[nodiscard]] Result<std::vector<service::promptcatalog::Entry>> LoadSystemPromptSources(
    const Context& ctx, const service::promptcatalog::Loader& more);

// The catalog entries after the two system instructions: the six MCP server instructions,
// then three entries that describe material built at run time, without content.
[[nodiscard]] Result<std::vector<service::promptcatalog::Entry>> MCPAndRuntimePromptSources(
    const Context& ctx);

// Health, with the build identity and the public text of readiness errors, and the system
// endpoints over their services.
[[nodiscard]] http::router::AreaBuilder SystemRouteArea(http::system::ReadinessFunc readiness,
                                                        const http::router::RouterOptions& options,
                                                        SystemEndpointServices services = {});

// Projects, over the project services of the workspace; the writability and web account
// guards are the document service's, and a saved brief is announced through the agent
// facade when there is one. In the web target the answers name no directory of the
// server. Fills nothing without a complete workspace state.
[[nodiscard]] http::router::AreaBuilder ProjectRouteArea(
    std::shared_ptr<service::workspacestate::Service> state,
    std::shared_ptr<const http::agent::API> api, bool web_mode);

// The workspace documents over the workspace's document service, their answers carrying the
// project reference assets when given (and, in the web target, no project directory), and
// the retired agent document-operation routes (which need no service).
[[nodiscard]] http::router::AreaBuilder DocumentRouteArea(
    std::shared_ptr<service::workspacestate::Service> state,
    std::shared_ptr<const service::media::ProjectAssets> project_assets, bool web_mode);

// The saved episode timelines of the workspace's documents, over its database, and their
// previews rendered from the media facade's files with its configured ffmpeg; the library
// decides which of its own assets a project may play.
[[nodiscard]] http::router::AreaBuilder EpisodeRouteArea(
    std::shared_ptr<service::workspacestate::Service> state,
    std::shared_ptr<sqldb::Handle> workspace_db,
    std::shared_ptr<const service::media::MediaAssets> media,
    std::shared_ptr<const service::assetcatalog::Library> library,
    std::string preview_fallback_cache_dir = "");

// The asset library's routes and the reopen route over the project services, the media
// routes over the media facade and the project reference asset routes; without a library
// the library routes give their answers for a missing one.
[[nodiscard]] http::router::AreaBuilder AssetRouteArea(
    std::shared_ptr<const service::assetcatalog::Library> library,
    std::shared_ptr<const service::media::MediaAssets> media,
    std::shared_ptr<const service::assetcatalog::assetuse::Service> asset_use,
    std::shared_ptr<service::workspacestate::Service> state);

// The model plug-in settings routes and page files over the package manager and the plug-in
// tool services, either of which may be absent; and the Settings group's runtime project,
// model platform, JianYing drafts folder and UI preference routes over the settings service
// and the runtime manager, with the model connection and account bridge routes over the
// model connection service, and the coding agent's MCP routes over the runtime tools service
// and the plug-ins' MCP servers (the tool catalog with the built-in servers), and the pi
// account routes over the pi account manager.
[[nodiscard]] http::router::AreaBuilder SettingsRouteArea(
    std::shared_ptr<service::modelplugins::Service> model_plugins,
    std::shared_ptr<http::settings::ModelPluginExtensions> extensions = nullptr,
    std::shared_ptr<service::settings::Settings> settings = nullptr,
    std::shared_ptr<service::runtimemanager::Manager> runtime_manager = nullptr,
    std::shared_ptr<service::providerconnection::models::Connections> model_connections = nullptr,
    std::shared_ptr<service::runtimemanager::tools::Service> runtime_tools = nullptr,
    std::shared_ptr<service::modelplugins::PluginMCPServers> plugin_mcp = nullptr,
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

// The browser hand-over routes over the download service; none without it.
[[nodiscard]] http::router::AreaBuilder BrowserDownloadRouteArea(
    std::shared_ptr<service::browserdownload::Service> downloads);

// The prompt packs with their resources, a project's prompt-pack settings and the prompt
// library; each group only when its service exists.
[[nodiscard]] http::router::AreaBuilder PackRouteArea(
    std::shared_ptr<const service::promptpacks::PromptPackService> packs,
    std::shared_ptr<const service::projectpacksettings::Service> settings,
    std::shared_ptr<const service::promptlibrary::Service> library);

// The pack skills (within a project's packs in effect when asked) and the local skill
// inventory; each group only when its service exists.
[[nodiscard]] http::router::AreaBuilder SkillRouteArea(
    std::shared_ptr<const service::skill::Registry> registry,
    std::shared_ptr<const service::projectpackscope::Service> scopes,
    std::shared_ptr<const service::agentskill::Service> local_skills);

// The canvases over the canvas service, and the flow catalogue, snapshots and runs over the
// prompt packs, the flow run service and the project pack scopes; each group only when its
// services exist.
[[nodiscard]] http::router::AreaBuilder WorkflowRouteArea(
    std::shared_ptr<const service::workflow::WorkflowDocumentService> canvases,
    std::shared_ptr<const service::workflow::FlowCatalogService> catalog,
    std::shared_ptr<service::workflow::FlowRunOperations> runs,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes);

// The MCP endpoints behind the agent bridge token. The generation endpoints build a server per
// request over the generation service and the workspace's selection cards, the document
// endpoints one over the workspace's documents and the skill registry, each bound through the
// agent facade to the session's live run, its document scope and its event stream; the
// external endpoint serves the workspace without a run.
[[nodiscard]] http::router::AreaBuilder MCPRouteArea(
    std::string bridge_token, std::shared_ptr<const http::agent::API> agent_api,
    std::shared_ptr<service::generation::core::GenerationService> generation,
    std::shared_ptr<service::workspacestate::Service> workspace,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes);
// The asset-library MCP server factory on the MCP endpoints (after MCPRouteArea), over the
// library, the media facade with its image previews, the asset-use service and the
// documents' write check and project directories; a server is built only for a session's
// active run as the agent facade names it.
[[nodiscard]] http::router::AreaBuilder AssetLibraryMCPRouteArea(
    std::shared_ptr<const service::assetcatalog::Library> library,
    std::shared_ptr<service::media::MediaAssets> media,
    std::shared_ptr<const service::assetcatalog::assetuse::Service> asset_use,
    std::shared_ptr<service::workspacestate::Service> workspace, std::string workspace_dir,
    std::shared_ptr<const http::agent::API> agent_api);
// The project management and plug-in tools MCP server factories on the MCP endpoints (after
// MCPRouteArea): the account-wide agent's project tools over the workspace's project
// metadata, and a run's plug-in tools over its tool session with confirmation cards; both
// find the session's active run through the agent facade and show their cards on the agent
// event broker.
[[nodiscard]] http::router::AreaBuilder AgentToolMCPRouteArea(
    std::shared_ptr<const http::agent::API> agent_api,
    std::shared_ptr<service::workspacestate::Service> workspace,
    std::shared_ptr<const service::modelplugins::ToolSessions> tool_sessions,
    std::shared_ptr<service::events::AgentEventBroker> agent_events);
// The global authoring server factory on the prompt-pack MCP endpoint (after MCPRouteArea),
// over the pack service, the skill registry, the workspace's selection cards, the plug-ins'
// runtime assets and the agent facade's live runs and event buses.
[[nodiscard]] http::router::AreaBuilder PromptPackMCPRouteArea(
    std::shared_ptr<const service::promptpacks::PromptPackService> packs,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<service::workspacestate::Service> workspace,
    std::shared_ptr<service::modelplugins::RuntimeAssets> runtime_assets,
    std::shared_ptr<const http::agent::API> agent_api);

// How often a quiet event stream pings, and how often a signed-in account's stream checks
// the account again.
struct EventStreamIntervals {
  std::chrono::milliseconds heartbeat =
      std::chrono::seconds(config::kDefaultEventStreamHeartbeatSeconds);
  std::chrono::milliseconds account_check =
      std::chrono::seconds(config::kDefaultEventStreamAccountCheckSeconds);
};

// The generation routes over the generation service; none without it. In the web target a
// notification stream needs a signed-in account.
[[nodiscard]] http::router::AreaBuilder GenerationRouteArea(
    std::shared_ptr<const service::generation::core::GenerationService> generation, bool web_mode,
    EventStreamIntervals streams = {});

// The agent session, message and decision routes over the agent facade, and the session
// attachments over the facade's attachment store; a deleted session's files go through the
// chat service (the account's when the request has one).
[[nodiscard]] http::router::AreaBuilder AgentRouteArea(std::shared_ptr<http::agent::API> api,
                                                       std::shared_ptr<service::chat::Service> chat,
                                                       EventStreamIntervals streams = {});
// The agent runtime configuration routes over the inspector; without it they answer 503.
[[nodiscard]] http::router::AreaBuilder AgentRuntimeRouteArea(
    std::shared_ptr<agentmodule::RuntimeConfigInspector> inspector);

}  // namespace pluvo::app
