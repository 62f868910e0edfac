// ApplicationAssembly: the wiring record the application modules fill one after another
// on the start thread. Each module stores what it built for the modules after it and for
// the routers; nothing here is written after the start has ended.
//
//   ApplicationAssembly assembly(config, application_context);
//   PLUVO_TRY(assembly.WireDatabase(ctx, module));   // module database
//   assembly.workspace_paths.root;                    // read by the later modules
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/httpserver/router.h"
#include "packages/kernel/module.h"
#include "services/server/internal/app/agent_plugin_tools.h"
#include "services/server/internal/app/config.h"
#include "services/server/internal/app/feature.h"
#include "services/server/internal/http/system/health.h"
#include "services/server/internal/http/system/static_tree.h"
#include "services/server/internal/repository/resources/database_resources.h"
#include "services/server/internal/repository/resources/repository_bags.h"
#include "services/server/internal/service/agent/engine/backend.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::service::assetstorage {
class AssetStorage;
}  // namespace pluvo::service::assetstorage
namespace pluvo::service::assetcatalog {
class Library;
namespace assetuse {
struct Service;
}  // namespace assetuse
namespace legacy {
class Manager;
}  // namespace legacy
}  // namespace pluvo::service::assetcatalog
namespace pluvo::app::assets {
struct Module;
}  // namespace pluvo::app::assets
namespace pluvo::service::media {
class MediaAssets;
}  // namespace pluvo::service::media
namespace pluvo::service::modelplugins {
class Service;
class PluginMCPServers;
}  // namespace pluvo::service::modelplugins
namespace pluvo::service::plugintoolhost {
class Session;
}  // namespace pluvo::service::plugintoolhost
namespace pluvo::service::assetcatalog::legacy {
class ScopeResolver;
}  // namespace pluvo::service::assetcatalog::legacy
namespace pluvo::modelplugins::pluginapi {
class ToolHost;
struct ToolCallHost;
}  // namespace pluvo::modelplugins::pluginapi
namespace pluvo::http::agent {
class API;
class SessionSources;
}  // namespace pluvo::http::agent
namespace pluvo::service::agent {
class AgentApplication;
}  // namespace pluvo::service::agent
namespace pluvo::service::agent::attachments {
class AgentAttachmentStore;
}  // namespace pluvo::service::agent::attachments
namespace pluvo::service::settings {
class Settings;
}  // namespace pluvo::service::settings
namespace pluvo::service::credentials {
class Service;
}  // namespace pluvo::service::credentials
namespace pluvo::service::providerconnection::login {
class Service;
}  // namespace pluvo::service::providerconnection::login
namespace pluvo::service::providerconnection::piaccount {
class Manager;
}  // namespace pluvo::service::providerconnection::piaccount
namespace pluvo::service::runtimemanager {
class Manager;
}  // namespace pluvo::service::runtimemanager
namespace pluvo::service::runtimemanager::tools {
class Service;
}  // namespace pluvo::service::runtimemanager::tools
namespace pluvo::app::runtime {
class Module;
struct PluginSide;
}  // namespace pluvo::app::runtime
namespace pluvo::app::generation::module {
class Module;
}  // namespace pluvo::app::generation::module
namespace pluvo::http::settings {
class ModelPluginExtensions;
}  // namespace pluvo::http::settings
namespace pluvo::service::events {
class AgentEventBroker;
}  // namespace pluvo::service::events
namespace pluvo::service::agent::sessions {
class SessionService;
}  // namespace pluvo::service::agent::sessions
namespace pluvo::service::agent {
class SharedRunLeases;
}  // namespace pluvo::service::agent
namespace pluvo::service::agentdebug {
class Store;
}  // namespace pluvo::service::agentdebug
namespace pluvo::service::promptpacks {
class PromptPackService;
}  // namespace pluvo::service::promptpacks
namespace pluvo::service::projectpackscope {
class Service;
}  // namespace pluvo::service::projectpackscope
namespace pluvo::service::promptlibrary {
class Service;
}  // namespace pluvo::service::promptlibrary
namespace pluvo::service::agentskill {
class Service;
}  // namespace pluvo::service::agentskill
namespace pluvo::service::skill {
class Registry;
}  // namespace pluvo::service::skill
namespace pluvo::service::providerconnection::models {
class Connections;
class Service;
}  // namespace pluvo::service::providerconnection::models

namespace pluvo::app::agentmodule {
class Module;
class RuntimeConfigInspector;
}  // namespace pluvo::app::agentmodule
namespace pluvo::service::agent::engine {
class ModelCatalog;
}  // namespace pluvo::service::agent::engine

namespace pluvo::app {

struct PluginToolServices;
class DatabaseWatch;

struct ApplicationAssembly {
  // Told on the start thread why the start waits for something outside that may come
  // (the database of a hosted deployment), and once more, with no error, when it came.
  using StartWaitReport = std::function<void(const Error& cause)>;

  ApplicationAssembly(Config config, Context shutdown_ctx, StartWaitReport report_start_wait = {})
      : config(std::move(config)),
        shutdown_ctx(std::move(shutdown_ctx)),
        report_start_wait(std::move(report_start_wait)) {}

  // Whether this is a hosted deployment on PostgreSQL, whose database several instances
  // may share; and this instance's name among them, made on first use.
  [[nodiscard]] bool SharedDeployment() const;
  [[nodiscard]] Result<std::string> InstanceName();
  // A shared deployment's leases of this instance's work (agent runs, generation tasks),
  // made on first use; null elsewhere.
  [[nodiscard]] std::shared_ptr<service::agent::SharedRunLeases> InstanceLeases();

  // The wiring steps of the modules that work on the assembly, in start order.
  [[nodiscard]] Error WireDatabase(const Context& ctx, const kernel::ModuleContext& module);
  [[nodiscard]] Error WireSettings(const Context& ctx, const kernel::ModuleContext& module);
  // Part of the settings module, once the package manager and the credentials exist.
  [[nodiscard]] Error WirePluginTools();
  // The host services session of a plug-in call rooted at directory, for the project (empty:
  // none); and the plug-in's own connection store put in front of a call's host when the
  // plug-in declares one.
  [[nodiscard]] Result<std::shared_ptr<service::plugintoolhost::Session>> NewPluginToolHost(
      const std::string& directory, const std::string& project_id);
  [[nodiscard]] Result<std::shared_ptr<::pluvo::modelplugins::pluginapi::ToolHost>>
  BindConnectionManagement(std::shared_ptr<::pluvo::modelplugins::pluginapi::ToolHost> host,
                           const std::string& plugin_id);
  // The host of one management action of a plug-in, rooted at its scratch directory.
  [[nodiscard]] Result<::pluvo::modelplugins::pluginapi::ToolCallHost> OpenPluginControlHost(
      const Context& ctx, const std::string& plugin_id, const std::string& directory);
  // Part of the settings module: the pi home, the legacy skill migration and the inventory.
  void WireSkills(const Context& ctx);
  // Part of the settings module, desktop only: the managed MCP entry's detach, then the
  // one-time migration of the legacy MCP servers into the pi home's mcp.json.
  void WireAgentMCPConfiguration();
  // Parts of the settings module: what the runtime module's model connections and
  // subscription sign-in read of the package manager, and, once the runtime module built its
  // services, the generation work that keeps the sign-ins' workspace busy.
  [[nodiscard]] static runtime::PluginSide RuntimePluginSide(
      const std::shared_ptr<service::modelplugins::Service>& plugins);
  void WireProviderConnections();
  void WireAgentBackend();
  // The pi engine's opener of a run's plug-in tools over host-services sessions (none
  // without the plug-in tool services).
  [[nodiscard]] AgentToolsOpener AgentPluginToolsOpener();
  [[nodiscard]] Error WireGenerationServices(const Context& ctx,
                                             const kernel::ModuleContext& module);
  [[nodiscard]] Error WireServices(const Context& ctx, const kernel::ModuleContext& module);
  [[nodiscard]] Error WireAssets(const Context& ctx, const kernel::ModuleContext& module);
  [[nodiscard]] Error WireGenerationHost(const Context& ctx, const kernel::ModuleContext& module);
  // Part of the plugins module: generation is guarded by the documents' write rule, and the
  // documents count their sections' generated assets.
  void WireGenerationDocuments();
  [[nodiscard]] Error StartGeneration(const Context& ctx, const kernel::ModuleContext& module);
  [[nodiscard]] Error WireAgent(const Context& ctx, const kernel::ModuleContext& module);

  // The real router over the web client, the route areas assembled so far, the features'
  // and the full router options; readiness is what the health answer reports.
  [[nodiscard]] Result<httpserver::Router> AssembleHTTP(http::system::StaticTree web_client,
                                                        http::system::ReadinessFunc readiness,
                                                        const kernel::ModuleContext& module);
  // What the features are given: the shared services assembled so far.
  [[nodiscard]] FeatureContext SharedWithFeatures() const;
  // The agent facade over the agent products assembled so far.
  void WireAgentAPI(const http::system::ReadinessFunc& readiness);
  // The runtime configuration inspector over the engine's catalog, released with the
  // module as "agent-runtime-inspections".
  [[nodiscard]] Error WireAgentRuntimeInspector(const kernel::ModuleContext& module);

  // The initialisation failures of earlier modules that did not fail their own module;
  // any of them keeps the server from becoming ready.
  [[nodiscard]] Error InitializationError() const;

  // The hooks a later start-up step installs into a service built by an earlier one, each
  // named by what it lets the service do, and whether it is installed. Serve installs every
  // one; a missing one is logged once the start has run.
  struct LateHook {
    std::string capability;
    bool installed = false;
  };
  [[nodiscard]] std::vector<LateHook> LateHooks() const;

  Config config;
  // The application context: it ends when the application closes or its start fails.
  Context shutdown_ctx;
  StartWaitReport report_start_wait;

  service::workspacepaths::WorkspacePaths workspace_paths;
  std::string settings_db_path;  // canonical
  std::string media_dir;         // canonical

  // Module database.
  std::shared_ptr<repository::resources::DatabaseResources> databases;
  Error database_err;  // why the databases did not open
  // A hosted deployment's watch over its shared database; null elsewhere.
  std::shared_ptr<DatabaseWatch> database_watch;
  repository::resources::WorkspaceRepositories workspace_repos;
  repository::resources::SettingsRepositories settings_repos;
  std::shared_ptr<service::workspacestate::Service> workspace_state;

  // Module settings.
  std::shared_ptr<service::modelplugins::Service> model_plugins;
  // The runtime module builds the credentials, the settings service, the runtime manager,
  // the sign-ins, the pi home and account, and the model connection profiles; the fields
  // below point at its services.
  std::shared_ptr<runtime::Module> runtime_module;
  std::shared_ptr<service::credentials::Service> credentials;
  std::shared_ptr<service::settings::Settings> settings_service;
  // The provider sign-ins of the settings pages and of CLI plug-ins.
  std::shared_ptr<service::providerconnection::login::Service> provider_connections;
  std::shared_ptr<service::runtimemanager::Manager> runtime_manager;
  // The runtime module's agent tools: media tools and the coding agent's MCP configuration.
  std::shared_ptr<service::runtimemanager::tools::Service> runtime_tools;
  // The agent home the studio gives pi, the model connections describing it, and the
  // inventory of the coding agent's local skills (after the one-time legacy migration).
  std::string pi_home;
  std::shared_ptr<service::providerconnection::models::Service> model_connections;
  // The user's model connection profiles with their keys and the coding agent's account
  // bridge.
  std::shared_ptr<service::providerconnection::models::Connections> model_connection_profiles;
  // The subscription sign-in through the pi program.
  std::shared_ptr<service::providerconnection::piaccount::Manager> pi_account;
  std::shared_ptr<service::agentskill::Service> agent_skills;
  // Where the coding agent reaches the server's bridge, and the engine backend the agent
  // module runs.
  std::string agent_bridge_url;
  std::optional<service::agent::engine::Backend> agent_backend;
  // The plug-in tool services and the settings handlers' view of them; unset without a
  // package manager.
  std::shared_ptr<PluginToolServices> plugin_tools;
  // Their MCP servers, for the settings page's tool listing.
  std::shared_ptr<service::modelplugins::PluginMCPServers> plugin_mcp_servers;
  std::shared_ptr<http::settings::ModelPluginExtensions> model_plugin_extensions;

  // Module generation-services: the generation services, the media facade among them;
  // module plugins opens its plug-in host.
  std::shared_ptr<generation::module::Module> generation_module;

  // Module business: the agent event broker, journalling through the workspace's chat
  // journals.
  std::shared_ptr<service::events::AgentEventBroker> agent_events;
  std::string instance_name;                                         // see InstanceName
  std::shared_ptr<service::agent::SharedRunLeases> instance_leases;  // see InstanceLeases
  // The prompt packs: the pack service over the settings database, the project pack scopes
  // and the prompt library.
  std::shared_ptr<service::promptpacks::PromptPackService> prompt_packs;
  std::shared_ptr<service::projectpackscope::Service> pack_scopes;
  std::shared_ptr<service::promptlibrary::Service> prompt_library;
  // The skills the packs carry, as SKILL.md documents.
  std::shared_ptr<service::skill::Registry> skill_registry;

  // Module assets: the asset catalog module, and its manager of the older per-project file
  // catalogs, the one way to reach a project's file catalog.
  std::shared_ptr<const assets::Module> asset_assembly;
  std::shared_ptr<service::assetcatalog::legacy::Manager> catalog;
  std::shared_ptr<service::assetcatalog::Library> library;
  // Where the library's bytes live; the web target shares generation artifacts there too.
  std::shared_ptr<const service::assetstorage::AssetStorage> asset_storage;
  std::shared_ptr<service::media::MediaAssets> media_assets;
  std::shared_ptr<const service::assetcatalog::assetuse::Service> asset_use;

  // Module agent: the session index service, also the run guard of approval and selection
  // decisions until the agent application is assembled.
  std::shared_ptr<service::agent::sessions::SessionService> agent_session_service;
  // Module agent: the run diagnostics store below the workspace's diagnostics directory.
  std::shared_ptr<service::agentdebug::Store> agent_debug;
  // The agent use cases; absent until the agent module builds them, and the facade then
  // answers "agent runtime is unavailable".
  std::shared_ptr<service::agent::AgentApplication> agent_application;
  // Module agent: the session attachments; absent until the agent module builds them, and
  // the attachment routes then answer 503.
  std::shared_ptr<const service::agent::attachments::AgentAttachmentStore> agent_attachments;
  // Module agent: the stack the agent module assembled, and why it did not start.
  std::shared_ptr<agentmodule::Module> agent_module;
  Error agent_init_err;
  // The engine's model catalog, and the inspector the runtime configuration routes and the
  // features ask (module http).
  std::shared_ptr<service::agent::engine::ModelCatalog> agent_catalog;
  std::shared_ptr<agentmodule::RuntimeConfigInspector> agent_runtime_inspector;
  // Module http: the agent facade every agent route goes through.
  std::shared_ptr<http::agent::API> agent_api;
  // Module http: where sessions came from outside the studio, which the agent facade asks at
  // every session list; the features that bring sessions in add their lookups as they start.
  std::shared_ptr<http::agent::SessionSources> session_sources;

  // Module http: the loops of the features (see feature.h), which the workers run first.
  std::vector<std::function<void(const Context&)>> feature_loops;
};

}  // namespace pluvo::app
