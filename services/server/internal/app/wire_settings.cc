// Module settings: the settings service, credentials, the edition extensions, the runtime
// manager, sign-ins, model connections (with the agent connections plug-ins declare over
// provider settings) and the plug-in package manager connected with them, the coding
// agent's MCP and skills taken over once from its legacy home, and the agent bridge URL and
// engine backend the agent module runs. The extensions, the runtime manager, the sign-ins
// and the pi account are closed with the module, last-first.
#include <future>
#include <memory>
#include <string>

#include "packages/agentpi/warm_processes.h"
#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/runtime/module.h"
#include "services/server/internal/service/agent/engine/pi/bundle.h"
#include "services/server/internal/service/agent/engine/pi/descriptor.h"
#include "services/server/internal/service/agent/engine/weave/descriptor.h"
#include "services/server/internal/service/agent/engine/weave/history_database.h"
#include "services/server/internal/service/agentskill/service.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/modelplugins/service.h"
#include "services/server/internal/service/providerconnection/models/runtime_home.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app {
namespace {

namespace mp = service::modelplugins;

// The legacy agent home: CODEX_HOME, else ~/.codex; empty when neither is known.
std::string LegacyAgentHome() {
  std::string home(strings::TrimSpace(Getenv("CODEX_HOME")));
  if (!home.empty()) return home;
  const std::string user = Getenv("HOME");
  return user.empty() ? "" : filepath::Join(user, ".codex");
}

}  // namespace

Error ApplicationAssembly::WireSettings(const Context& ctx, const kernel::ModuleContext& module) {
  // The web target generates through the online gateway only and runs no local tools.
  std::optional<std::vector<std::string>> model_platforms = config.model_platforms;
  std::optional<std::vector<std::string>> generation_clis = config.generation_clis;
  if (config.web_mode) {
    model_platforms = std::vector<std::string>{"quorvel"};
    generation_clis = std::vector<std::string>{};
  }
  // The package manager's directory and the runtime manager's are apart, and a first start
  // makes each with syncs of its own: the package manager is set up beside the runtime module.
  // The web target serves only the online gateway's plug-ins and never reads the catalog.
  // The runtime module waits for it only where it builds the services that read the plug-ins.
  std::shared_future<std::shared_ptr<mp::Service>> plugins_pending =
      StartAsync([root = workspace_paths.root,
                  catalog = config.web_mode ? std::string() : config.model_plugin_catalog_url,
                  web_mode = config.web_mode] {
        return std::shared_ptr<mp::Service>(mp::NewRegistry(root, catalog, web_mode, {}));
      }).share();
  // Without the settings database nothing can be saved and no key is found.
  runtime_module = std::make_shared<runtime::Module>(
      runtime::ModuleOptions{
          .workspace_dir = workspace_paths.root,
          .runtime_workspace_dir = config.runtime_workspace_dir,
          .agent_bin_dir = config.agent_bin_dir,
          .ffmpeg_path = config.ffmpeg_path,
          .ffmpeg_bin_dir = config.ffmpeg_bin_dir,
          .model_platforms = std::move(model_platforms),
          .generation_clis = std::move(generation_clis),
          .quorvel_base_url = config.quorvel_base_url,
          .extension_host = {.web_mode = config.web_mode,
                             .web_origin = config.web_origin,
                             .kolvane_base_url = config.kolvane_base_url,
                             .kolvane_api_base_url = config.kolvane_api_base_url}},
      runtime::Repositories{.api_keys = settings_repos.api_keys,
                            .app_settings = settings_repos.app_settings,
                            .comfyui_connections = settings_repos.comfyui_connections},
      [plugins_pending] { return RuntimePluginSide(plugins_pending.get()); },
      config.runtime_extensions);
  PLUVO_TRY(runtime_module->Start([&module](std::string_view name, kernel::Cleanup cleanup) {
    return OwnApplicationResource(module, name, std::move(cleanup));
  }));
  credentials = runtime_module->Credentials;
  settings_service = runtime_module->Settings;
  runtime_manager = runtime_module->Manager;
  runtime_tools = runtime_module->Tools;
  provider_connections = runtime_module->Connections;
  pi_home = runtime_module->PiHome;
  pi_account = runtime_module->PiAccount;
  model_connection_profiles = runtime_module->Models;
  WireAgentMCPConfiguration();
  // The generation host activates and retires the package manager's plug-ins; it closes
  // with the generation-start module, which also starts its queue.
  model_plugins = plugins_pending.get();
  WireProviderConnections();
  PLUVO_TRY(WirePluginTools());
  WireSkills(ctx);
  WireAgentBackend();
  return runtime_module->ExtensionError;
}

void ApplicationAssembly::WireAgentBackend() {
  namespace engine_pi = service::agent::engine::pi;
  agent_bridge_url = strings::TrimSpaceCopy(config.agent_bridge_url);
  if (agent_bridge_url.empty())
    agent_bridge_url = engine_pi::DefaultBridgeURL(config.host, config.port);
  // An engine the configuration brings replaces the target's own; building those has no
  // effect beyond the descriptor, so they are not built at all.
  if (config.agent_backend) {
    agent_backend = *config.agent_backend;
    return;
  }
  engine_pi::ProcessConfigOptions process{.bridge_url = agent_bridge_url,
                                          .models = model_connection_profiles,
                                          .model_idle_timeout = config.agent_model_idle_timeout};
  const engine_pi::PiBundle bundle =
      runtime_module ? runtime_module->PiBundle : engine_pi::ResolvePiBundle(config.agent_bin_dir);
  process.executable = bundle.executable;
  process.extension_path = bundle.extension;
  process.bundle_unavailable = bundle.unavailable;
  if (runtime_tools) {
    process.tool_environment = [tools = runtime_tools](const std::string& base_path) {
      return tools->AgentToolProcessEnv(base_path);
    };
  }
  if (agent_skills) {
    process.skill_paths = [skills = agent_skills](const Context& request) {
      return skills->RuntimeSkillPaths(request);
    };
  }
  engine_pi::BackendConfig backend{
      .process_config = engine_pi::NewProcessConfig(std::move(process)),
      .unavailable = bundle.unavailable};
  backend.open_tools = AgentPluginToolsOpener();
  if (!config.web_mode && config.agent_warm_processes > 0) {
    backend.warm = agentpi::WarmProcesses::New(
        {.max_idle = config.agent_warm_processes,
         .idle_timeout =
             std::chrono::duration_cast<std::chrono::milliseconds>(config.agent_warm_idle)});
  }
  if (pi_account) {
    backend.account_revision = [account = pi_account] { return account->Revision(); };
  }
  if (model_plugins) {
    std::weak_ptr<mp::Service> plugins = model_plugins;
    backend.acquire_connection =
        [plugins](const std::string& connection_id) -> Result<std::function<void()>> {
      std::shared_ptr<mp::Service> held = plugins.lock();
      if (!held) return Error("model plug-ins are unavailable");
      PLUVO_ASSIGN_OR_RETURN(auto release, held->AcquireConnection(connection_id));
      return std::function<void()>(std::move(release));
    };
  }
  std::function<Result<std::function<void()>>(const std::string&)> acquire =
      backend.acquire_connection;
  agent_backend = engine_pi::NewBackend(std::move(backend));
  if (!config.web_mode || !model_connection_profiles) return;
  // The web target runs its turns in the in-process engine over the signed-in account's
  // connections; sessions already bound to pi stay on pi.
  namespace engine_weave = service::agent::engine::weave;
  std::weak_ptr<service::providerconnection::models::Connections> connections =
      model_connection_profiles;
  engine_weave::BackendConfig weave{
      .connections = [connections](const Context& ctx)
          -> Result<std::map<std::string, ::pluvo::modelplugins::pluginapi::AgentConnection>> {
        std::shared_ptr<service::providerconnection::models::Connections> held = connections.lock();
        if (!held) return Error("model connections are unavailable");
        return held->CurrentConnections(ctx);
      },
      .open_model_request =
          [connections](const Context& ctx, std::string_view method, std::string_view path,
                        std::string_view body, const httpclient::Headers& headers,
                        const httpclient::StreamHandler& answer) -> Result<httpclient::Response> {
        std::shared_ptr<service::providerconnection::models::Connections> held = connections.lock();
        if (!held) return Error("model connections are unavailable");
        return held->OpenQuorvelRequest(ctx, method, path, body, headers, answer);
      },
      .acquire_connection = std::move(acquire)};
  // On PostgreSQL every instance of the deployment reads the snapshots another one wrote.
  if (databases && databases->postgres && databases->workspace_db) {
    weave.history = engine_weave::NewDatabaseHistoryStore(databases->workspace_db);
  }
  service::agent::engine::Backend primary = engine_weave::NewBackend(std::move(weave));
  primary.existing.emplace(agent_backend->id, *agent_backend);
  agent_backend = std::move(primary);
}

void ApplicationAssembly::WireAgentMCPConfiguration() {
  // Only the desktop's pi home has a managed entry or a legacy configuration to take over.
  if (config.web_mode) return;
  if (Error err = runtime_tools->DetachManagedMCP()) {
    Log().Warn("managed MCP configuration unavailable; existing files retained", {{"error", err}});
  }
  const std::string legacy_home = LegacyAgentHome();
  if (legacy_home.empty()) return;
  Error migration = runtime_tools->MigrateLegacyMCP(legacy_home);
  if (migration) {
    Log().Warn("旧 MCP 配置迁移未完成，原文件保留；请查看 MCP 设置诊断", {{"error", migration}});
  }
}

void ApplicationAssembly::WireSkills(const Context& ctx) {
  namespace models = service::providerconnection::models;
  if (pi_home.empty()) pi_home = models::DefaultPiHome(workspace_paths.root);
  model_connections = std::make_shared<models::Service>(pi_home);
  // A failed migration changes nothing and is tried again at the next start; until then the
  // skill listing says so.
  Error migration;
  const std::string legacy_home = LegacyAgentHome();
  if (!legacy_home.empty() && !config.web_mode) {
    migration = service::agentskill::MigrateLegacySkills(ctx, legacy_home, pi_home);
    if (migration) {
      Log().Warn("旧 Skills 迁移未完成，原文件保留；请查看技能设置诊断", {{"error", migration}});
    }
  }
  std::shared_ptr<const models::Service> connections = model_connections;
  agent_skills = std::make_shared<service::agentskill::Service>(service::agentskill::NewService(
      workspace_paths.root, pi_home,
      [connections, workspace = workspace_paths.root](
          const Context& request) -> Result<service::agentskill::RuntimeHomeDescriptor> {
        return connections->DescribePiRuntimeHome(request, workspace);
      }));
  agent_skills->SetMigrationError(migration);
}

}  // namespace pluvo::app
