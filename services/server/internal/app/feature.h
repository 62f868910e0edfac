// A feature of serve, and each core area of the API, that stands on the shared services alone: when
// the router is assembled it builds its own services from the FeatureContext (the services the
// earlier modules built for several features, each named; never the assembly itself) and gives its
// route area and, where it has one, the loop the workers run; it may also add to the lookups the
// context shares (session_sources, where sessions came from outside the studio). A feature is a
// directory below app/features/ (its library is found there) and one line in Features().
//
//   Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
//     auto service = std::make_shared<Service>(shared.workspace_paths.root);
//     return Feature{.routes = [service](auto& handlers) { ... }, .loop = ...};
//   }
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/kernel/module.h"
#include "services/server/internal/app/config.h"
#include "services/server/internal/app/service_declarations.h"
#include "services/server/internal/config/server_config.h"
#include "services/server/internal/http/router/router.h"
#include "services/server/internal/http/system/health.h"
#include "services/server/internal/repository/resources/repository_bags.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::app {

// How often a quiet event stream pings, and how often a signed-in account's stream checks
// the account again.
struct EventStreamIntervals {
  std::chrono::milliseconds heartbeat =
      std::chrono::seconds(config::kDefaultEventStreamHeartbeatSeconds);
  std::chrono::milliseconds account_check =
      std::chrono::seconds(config::kDefaultEventStreamAccountCheckSeconds);
};

// What a feature is given: the configuration, the workspace and its repositories, and the
// shared services of the earlier modules, any of which may be absent when its module could
// not build it. Valid only during Start; a feature keeps copies of what it uses.
struct FeatureContext {
  const Config& config;
  // The application context: it ends when the application closes or its start fails.
  Context shutdown_ctx;
  const service::workspacepaths::WorkspacePaths& workspace_paths;
  // Why the databases did not open, and why the services built over them before the agent
  // did not initialise (the database's and the editions' failures).
  Error database_err;
  Error services_err;
  const repository::resources::WorkspaceRepositories& workspace_repos;
  const repository::resources::SettingsRepositories& settings_repos;

  std::shared_ptr<service::workspacestate::Service> workspace_state;
  std::shared_ptr<service::credentials::Service> credentials;
  std::shared_ptr<service::settings::Settings> settings;
  std::shared_ptr<service::runtimemanager::Manager> runtime_manager;
  // The inventory of the coding agent's local skills.
  std::shared_ptr<service::agentskill::Service> agent_skills;
  // The generation module, its generation service and its media facade.
  std::shared_ptr<generationwiring::module::Module> generation;
  std::shared_ptr<service::generation::core::GenerationService> generation_service;
  std::shared_ptr<service::media::MediaAssets> media_assets;
  // The asset library and which documents use its assets.
  std::shared_ptr<service::assetcatalog::Library> library;
  std::shared_ptr<const service::assetcatalog::assetuse::Service> asset_use;
  // The generation list of sections that imports may join; absent without the generation
  // list service.
  std::shared_ptr<service::browserdownload::CreationCandidateList> creation_candidates;
  // The prompt packs, the project pack scopes over them, the prompt library and the skills
  // the packs carry.
  std::shared_ptr<service::promptpacks::PromptPackService> prompt_packs;
  std::shared_ptr<service::projectpackscope::Service> pack_scopes;
  std::shared_ptr<service::promptlibrary::Service> prompt_library;
  std::shared_ptr<service::skill::Registry> skill_registry;
  // The plug-ins' tool sessions of agent runs and their runtime assets; absent without the
  // plug-in tool services.
  std::shared_ptr<const service::pluginstore::ToolSessions> tool_sessions;
  std::shared_ptr<service::pluginstore::RuntimeAssets> runtime_assets;
  // The agent event broker, the agent use cases, the run diagnostics store, the runtime
  // configuration inspector and the agent facade every agent route goes through.
  std::shared_ptr<service::events::AgentEventBroker> agent_events;
  std::shared_ptr<service::agentapp::AgentApplication> agent_application;
  std::shared_ptr<service::agentdebug::Store> agent_debug;
  std::shared_ptr<agentmodule::RuntimeConfigInspector> agent_runtime_inspector;
  std::shared_ptr<http::agentroutes::API> agent_api;
  // Where sessions came from outside the studio, which the agent facade asks at every
  // session list; a feature that brings sessions in adds its lookup.
  std::shared_ptr<http::agentroutes::SessionSources> session_sources;

  // Whether the application is ready, and how health names the build and words a readiness
  // error.
  http::system::ReadinessFunc readiness;
  http::system::HealthIdentity health_identity;
  http::system::PublicMessageFunc health_public_message;
  EventStreamIntervals event_streams;
  // The model plug-in package manager, the plug-ins' extensions of its routes and their MCP
  // servers; absent without the plug-in services.
  std::shared_ptr<service::pluginstore::Service> model_plugins;
  std::shared_ptr<http::settings::ModelPluginExtensions> model_plugin_extensions;
  std::shared_ptr<service::pluginstore::PluginMCPServers> plugin_mcp_servers;
  // The runtime module's model connections, agent tools, pi account and provider sign-ins.
  std::shared_ptr<service::providerconnection::models::Connections> model_connections;
  std::shared_ptr<service::runtimemanager::runtimetools::Service> runtime_tools;
  std::shared_ptr<service::providerconnection::piaccount::Manager> pi_account;
  std::shared_ptr<service::providerconnection::login::Service> sign_ins;
};

struct Feature {
  http::router::AreaBuilder routes;
  // Runs until the context ends; empty for a feature without background work.
  std::function<void(const Context&)> loop;
  // The loop works rows that every instance on one database shares: among the instances of a
  // hosted deployment it runs on the leading one only.
  bool loop_on_leader_only = false;
};

// Builds one feature; a failure fails the start of the HTTP module.
using FeatureStart =
    std::function<Result<Feature>(const FeatureContext& shared, const kernel::ModuleContext&)>;

// The features of serve, in the order their routes are added and their loops started.
[[nodiscard]] std::vector<FeatureStart> Features();

}  // namespace pluvo::app
