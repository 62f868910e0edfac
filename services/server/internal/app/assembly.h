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
#include "services/server/internal/service/workspacepaths/workspace_paths.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::service::assetcatalog {
class Library;
}  // namespace pluvo::service::assetcatalog
namespace pluvo::app::assets {
struct Module;
}  // namespace pluvo::app::assets
namespace pluvo::service::pluginstore {
class Service;
}  // namespace pluvo::service::pluginstore
namespace pluvo::service::plugintoolhost {
class Session;
}  // namespace pluvo::service::plugintoolhost
namespace pluvo::modelplugins::pluginapi {
class ToolHost;
struct ToolCallHost;
}  // namespace pluvo::modelplugins::pluginapi
namespace pluvo::app::runtimemodule {
class Module;
struct PluginSide;
}  // namespace pluvo::app::runtimemodule
namespace pluvo::service::agentapp {
class SharedRunLeases;
}  // namespace pluvo::service::agentapp
namespace pluvo::service::agentapp::engine {
class ModelCatalog;
}  // namespace pluvo::service::agentapp::engine

namespace pluvo::app::agentmodule {
class Module;
}  // namespace pluvo::app::agentmodule

namespace pluvo::app {

struct AgentHome;
class DatabaseWatch;
struct PacksModule;
struct PluginsModule;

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
  [[nodiscard]] std::shared_ptr<service::agentapp::SharedRunLeases> InstanceLeases();

  // The wiring steps of the modules that work on the assembly, in start order.
  [[nodiscard]] Error WireDatabase(const Context& ctx, const kernel::ModuleContext& module);
  [[nodiscard]] Error WireSettings(const Context& ctx, const kernel::ModuleContext& module);
  // The host services session of a plug-in call rooted at directory, for the project (empty:
  // none); and the plug-in's own connection store put in front of a call's host when the
  // plug-in declares one.
  [[nodiscard]] Result<std::shared_ptr<service::plugintoolhost::Session>> NewPluginToolHost(
      const std::string& directory, const std::string& project_id);
  [[nodiscard]] Result<std::shared_ptr<modelplugins::pluginapi::ToolHost>> BindConnectionManagement(
      std::shared_ptr<modelplugins::pluginapi::ToolHost> host, const std::string& plugin_id);
  // The host of one management action of a plug-in, rooted at its scratch directory.
  [[nodiscard]] Result<modelplugins::pluginapi::ToolCallHost> OpenPluginControlHost(
      const Context& ctx, const std::string& plugin_id, const std::string& directory);
  // Part of the settings module, desktop only: the managed MCP entry's detach, then the
  // one-time migration of the legacy MCP servers into the pi home's mcp.json.
  void WireAgentMCPConfiguration();
  // Parts of the settings module: what the runtime module's model connections and
  // subscription sign-in read of the package manager, and, once the runtime module built its
  // services, the generation work that keeps the sign-ins' workspace busy.
  [[nodiscard]] static runtimemodule::PluginSide RuntimePluginSide(
      const std::shared_ptr<service::pluginstore::Service>& plugins);
  void WireProviderConnections();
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
  // What the features are given: the shared services assembled so far, the readiness the
  // health answer reports and how it names the build.
  [[nodiscard]] FeatureContext SharedWithFeatures(http::system::ReadinessFunc readiness,
                                                  const http::router::RouterOptions& options) const;
  // The agent facade over the agent products assembled so far.
  void WireAgentAPI(const http::system::ReadinessFunc& readiness);
  // The runtime configuration inspector over the engine's catalog, released with the
  // module as "agent-runtime-inspections": the pickers' models, and the agent's guess of a
  // new session's model. Before the agent module, which is given that guess.
  [[nodiscard]] Error WireAgentRuntimeInspector(
      const kernel::ModuleContext& module,
      std::shared_ptr<service::agentapp::engine::ModelCatalog> catalog);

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
  std::string media_dir;  // canonical

  // Module database.
  std::shared_ptr<repository::resources::DatabaseResources> databases;
  Error database_err;  // why the databases did not open
  // A hosted deployment's watch over its shared database; null elsewhere.
  std::shared_ptr<DatabaseWatch> database_watch;
  repository::resources::WorkspaceRepositories workspace_repos;
  repository::resources::SettingsRepositories settings_repos;
  std::shared_ptr<service::workspacestate::Service> workspace_state;

  // Module settings: the runtime module (the credentials, the settings service, the runtime
  // manager and its agent tools, the sign-ins, the pi bundle, home and account, and the model
  // connection profiles), the model plug-ins built over the package manager beside it, and
  // the coding agent's home, skills and engine backend.
  std::shared_ptr<runtimemodule::Module> runtime_module;
  std::shared_ptr<const PluginsModule> plugins;
  std::shared_ptr<const AgentHome> agent_home;

  // Module generation-services: the generation services, the media facade among them;
  // module plugins opens its plug-in host.
  std::shared_ptr<generationwiring::module::Module> generation_module;

  // Module business: the agent event broker, journalling through the workspace's chat
  // journals, and the prompt packs.
  std::shared_ptr<service::events::AgentEventBroker> agent_events;
  std::string instance_name;                                            // see InstanceName
  std::shared_ptr<service::agentapp::SharedRunLeases> instance_leases;  // see InstanceLeases
  std::shared_ptr<const PacksModule> packs;

  // Module assets: the asset catalog module, with its manager of the older per-project file
  // catalogs, the one way to reach a project's file catalog. The library is built with the
  // generation module's media facade (module generation-services), which the assets module
  // then configures and keeps.
  std::shared_ptr<const assets::Module> asset_assembly;
  std::shared_ptr<service::assetcatalog::Library> library;

  // Module agent: the stack the agent module assembled (the session index, also the run
  // guard of approval and selection decisions until the agent application is assembled; the
  // run diagnostics store; the agent use cases, absent until it builds them; the session
  // attachments; the engine's model catalog), and why it did not start.
  std::shared_ptr<agentmodule::Module> agent_module;
  Error agent_init_err;
  // Module http: the runtime configuration inspector the runtime configuration routes and
  // the features ask, and the agent facade every agent route goes through.
  std::shared_ptr<agentmodule::RuntimeConfigInspector> agent_runtime_inspector;
  std::shared_ptr<http::agentroutes::API> agent_api;
  // Module http: where sessions came from outside the studio, which the agent facade asks at
  // every session list; the features that bring sessions in add their lookups as they start.
  std::shared_ptr<http::agentroutes::SessionSources> session_sources;

  // Module http: the loops of the core areas and features (see feature.h), which the workers
  // run first, in the order of Features().
  struct FeatureLoop {
    std::function<void(const Context&)> run;
    bool leader_only = false;
  };
  std::vector<FeatureLoop> feature_loops;
};

}  // namespace pluvo::app
