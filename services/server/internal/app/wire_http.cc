// Module http: the real router over the routes of the core areas and the features, the web client
// and the no-route answers.
#include <vector>

#include "services/server/internal/app/agent/module.h"
#include "services/server/internal/app/agent/picker_options.h"
#include "services/server/internal/app/agent_home.h"
#include "services/server/internal/app/application.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/assets/module.h"
#include "services/server/internal/app/database_watch.h"
#include "services/server/internal/app/feature.h"
#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/app/http_options.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/packs_module.h"
#include "services/server/internal/app/plugin_extensions.h"
#include "services/server/internal/app/plugins_module.h"
#include "services/server/internal/app/runtimemodule/module.h"
#include "services/server/internal/http/agentroutes/api.h"
#include "services/server/internal/http/agentroutes/session_sources.h"
#include "services/server/internal/http/router/router.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/events/adapters.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::app {

// Builds the router first and reports recorded initialization failures second. An error returned
// here therefore has two possible sources: assembly failed and router_ was not assigned, or
// router_ is set and an earlier module had recorded a failure.
Error Application::WireHTTP(const Context&, const kernel::ModuleContext& module) {
  // The readiness closure captures this and calls ReadinessError() on each probe, so answers
  // follow the application's current state instead of its state at assembly. The Application must
  // outlive every caller of that closure.
  PLUVO_ASSIGN_OR_RETURN(router_, assembly_->AssembleHTTP(
                                      static_fs_, [this] { return ReadinessError(); }, module));
  return assembly_->InitializationError();
}

// The order of steps matters: session_sources is created, then the agent facade that copies its
// pointer, then the context that copies both, and only then do the features start. The first
// feature that fails ends assembly with its error.
Result<httpserver::Router> ApplicationAssembly::AssembleHTTP(http::system::StaticTree web_client,
                                                             http::system::ReadinessFunc readiness,
                                                             const kernel::ModuleContext& module) {
  http::router::RouterOptions options = HTTPOptions(config);
  // Each hook captures its own copy of the watch handle, not the assembly. Without a watch both
  // hooks stay as HTTPOptions left them.
  if (database_watch) {
    options.database_outage = [watch = database_watch] { return watch->Outage(); };
    options.database_failed = [watch = database_watch](const Error& err) { watch->Report(err); };
  }
  options.edition_extensions = config.runtime_extensions;
  options.extension_services.workspace_dir = workspace_paths.root;
  options.extension_services.prompt_packs = packs ? packs->packs : nullptr;
  // The features below fill it; the agent facade reads it at every session list.
  session_sources = std::make_shared<http::agentroutes::SessionSources>();
  // Must stay between the creation of session_sources and the call to SharedWithFeatures. Earlier,
  // the facade would copy the pointer before the new object exists; later, the features would
  // receive agent_api from before it was built.
  WireAgentAPI(readiness);
  std::vector<http::router::AreaBuilder> areas;
  // Built once, before any feature starts, so each start function receives the same const context.
  const FeatureContext shared = SharedWithFeatures(readiness, options);
  for (const FeatureStart& start : Features()) {
    // An early return here drops the local areas, but loops of features that started before the
    // failing one remain in feature_loops, which is a member.
    PLUVO_ASSIGN_OR_RETURN(Feature feature, start(shared, module));
    areas.push_back(std::move(feature.routes));
    // Loops are only collected here, each with its leader-only flag; nothing in this method runs
    // them. With three features of which one has a loop, areas grows by three and feature_loops by
    // one.
    if (feature.loop) {
      feature_loops.push_back({std::move(feature.loop), feature.loop_on_leader_only});
    }
  }
  return http::router::NewRouter(std::move(web_client), areas, options);
}

// Flattens the optional modules into one context. A module that was not built yields null fields
// instead of an error, so a feature has to check the pointers it depends on.
FeatureContext ApplicationAssembly::SharedWithFeatures(
    http::system::ReadinessFunc readiness, const http::router::RouterOptions& options) const {
  // These raw pointers serve only as null-checked shortcuts during this call; the context receives
  // the members read through them, not the pointers themselves.
  const runtimemodule::Module* rt = runtime_module.get();
  // Two levels can be missing: with plugins present but its tools null, model_plugins is still
  // filled while tool_sessions, runtime_assets and plugin_mcp_servers are null.
  const PluginToolServices* plugin_tools = plugins ? plugins->tools.get() : nullptr;
  const agentmodule::Module* agent = agent_module.get();
  // Designated initializers must follow the declaration order of FeatureContext, so a new field
  // belongs at the matching position here, not simply at the end.
  return FeatureContext{
      .config = config,
      .shutdown_ctx = shutdown_ctx,
      .workspace_paths = workspace_paths,
      .database_err = database_err,
      .services_err =
          Join(std::vector<Error>{service::workspacestate::InitErr(workspace_state.get()),
                                  runtime_module ? runtime_module->ExtensionError : Error()}),
      .workspace_repos = workspace_repos,
      .settings_repos = settings_repos,
      .workspace_state = workspace_state,
      .credentials = rt ? rt->Credentials : nullptr,
      .settings = rt ? rt->Settings : nullptr,
      .runtime_manager = rt ? rt->Manager : nullptr,
      .agent_skills = agent_home ? agent_home->skills : nullptr,
      .generation = generation_module,
      .generation_service = generation_module ? generation_module->Service : nullptr,
      .media_assets = generation_module ? generation_module->MediaAssets : nullptr,
      .library = library,
      .asset_use = asset_assembly ? asset_assembly->use : nullptr,
      .creation_candidates = asset_assembly ? asset_assembly->candidates : nullptr,
      .prompt_packs = packs ? packs->packs : nullptr,
      .pack_scopes = packs ? packs->scopes : nullptr,
      .prompt_library = packs ? packs->library : nullptr,
      .skill_registry = packs ? packs->skills : nullptr,
      .tool_sessions = plugin_tools ? plugin_tools->sessions : nullptr,
      .runtime_assets = plugin_tools ? plugin_tools->runtime_assets : nullptr,
      .agent_events = agent_events,
      .agent_application = agent ? agent->application : nullptr,
      .agent_debug = agent ? agent->debug : nullptr,
      .agent_runtime_inspector = agent_runtime_inspector,
      .agent_api = agent_api,
      .session_sources = session_sources,
      .readiness = std::move(readiness),
      .health_identity = options.health_identity,
      .health_public_message = options.health_public_message,
      .event_streams = {.heartbeat = config.event_stream_heartbeat,
                        .account_check = config.event_stream_account_check},
      .model_plugins = plugins ? plugins->packages : nullptr,
      .model_plugin_extensions = plugins ? plugins->extensions : nullptr,
      .plugin_mcp_servers = plugin_tools ? plugin_tools->mcp_servers : nullptr,
      .model_connections = rt ? rt->Models : nullptr,
      .runtime_tools = rt ? rt->Tools : nullptr,
      .pi_account = rt ? rt->PiAccount : nullptr,
      .sign_ins = rt ? rt->Connections : nullptr};
}

// Has to run before AssembleHTTP for the features to see the inspector, because SharedWithFeatures
// copies agent_runtime_inspector.
Error ApplicationAssembly::WireAgentRuntimeInspector(
    const kernel::ModuleContext& module,
    std::shared_ptr<service::agentapp::engine::ModelCatalog> catalog) {
  // No catalog counts as success: the inspector stays unset and no closing step is registered.
  if (!catalog) return Error();
  // The closures hold copies of the root and the document store, taken now. If workspace_state is
  // null at this point, project_dir answers the workspace root for every project, even if a state
  // is set later.
  agentmodule::RuntimeConfigDependencies deps{
      .workspace = {
          .dir = [root = workspace_paths.root] { return root; },
          .project_dir =
              [documents = workspace_state ? workspace_state->Documents() : nullptr,
               root = workspace_paths.root](std::string_view project) -> Result<std::string> {
            if (!documents) return root;
            // The callback receives no context, so this lookup runs on the background one and is
            // not cancelled with the request that caused it.
            return documents->ProjectDir(Context::Background(), project);
          }},
      .catalog = std::move(catalog)};
  // Without model connections the callback stays empty; with them, each call asks for the current
  // connections under the caller's context.
  if (runtime_module && runtime_module->Models) {
    deps.connections = [connections = runtime_module->Models](const Context& ctx) {
      return connections->CurrentConnections(ctx);
    };
  }
  agent_runtime_inspector = agentmodule::RuntimeConfigInspector::New(shutdown_ctx, std::move(deps));
  // The closing step shares ownership, so the inspector still exists when it is closed, and an
  // error from Close is passed on.
  return OwnApplicationResource(
      module, "agent-runtime-inspections",
      [inspector = agent_runtime_inspector](const Context& ctx) { return inspector->Close(ctx); });
}

// Returns nothing because a missing module is not a failure here: its fields become null, and the
// event broker is created only when agent_events exists. The facade and the features share one
// session_sources object, so sources added after this call are still seen.
void ApplicationAssembly::WireAgentAPI(const http::system::ReadinessFunc& readiness) {
  agent_api = std::make_shared<http::agentroutes::API>(http::agentroutes::APIConfig{
      .readiness = readiness,
      .chat = workspace_state ? workspace_state->Chat() : nullptr,
      .events = agent_events ? std::make_shared<service::events::Broker>(agent_events) : nullptr,
      .agent_sessions = agent_module ? agent_module->sessions : nullptr,
      .agent_application = agent_module ? agent_module->application : nullptr,
      .selection = workspace_state ? workspace_state->Selections() : nullptr,
      .attachments = agent_module ? agent_module->attachments : nullptr,
      .workspace_dir = workspace_paths.root,
      .agent_bridge_url = config.agent_bridge_url,
      .agent_bridge_token = config.agent_bridge_token,
      .session_sources = session_sources});
}

// WireHTTP returns this after the router is stored. services_err in the feature context joins only
// the first two of these errors; agent_init_err is reported here alone.
Error ApplicationAssembly::InitializationError() const {
  // The failures earlier modules recorded without failing themselves; the plug-in host
  // adds its own once it is assembled.
  return Join(std::vector<Error>{service::workspacestate::InitErr(workspace_state.get()),
                                 runtime_module ? runtime_module->ExtensionError : Error(),
                                 agent_init_err});
}

}  // namespace pluvo::app
