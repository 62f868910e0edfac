// Module settings: the settings service, credentials, the edition extensions, the runtime
// manager, sign-ins, model connections (with the agent connections plug-ins declare over
// provider settings) and the plug-in package manager connected with them, the coding
// agent's MCP and skills taken over once from its legacy home, and the agent bridge URL and
// engine backend the agent module runs. The extensions, the runtime manager, the sign-ins
// and the pi account are closed with the module, last-first.
#include <future>
#include <memory>
#include <string>

#include "packages/base/log.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/app/agent_home.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/plugins_module.h"
#include "services/server/internal/app/runtimemodule/module.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::app {

namespace mp = service::pluginstore;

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
  runtime_module = std::make_shared<runtimemodule::Module>(
      runtimemodule::ModuleOptions{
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
      runtimemodule::Repositories{.api_keys = settings_repos.api_keys,
                                  .app_settings = settings_repos.app_settings,
                                  .comfyui_connections = settings_repos.comfyui_connections},
      [plugins_pending] { return RuntimePluginSide(plugins_pending.get()); },
      config.runtime_extensions);
  PLUVO_TRY(runtime_module->Start([&module](std::string_view name, kernel::Cleanup cleanup) {
    return OwnApplicationResource(module, name, std::move(cleanup));
  }));
  WireAgentMCPConfiguration();
  // The generation host activates and retires the package manager's plug-ins; it closes
  // with the generation-start module, which also starts its queue.
  std::shared_ptr<mp::Service> packages = plugins_pending.get();
  WireProviderConnections();
  // Management actions get host services rooted at their scratch directory.
  plugins =
      NewPluginsModule({.packages = std::move(packages),
                        .app_settings = settings_repos.app_settings,
                        .credentials = runtime_module->Credentials,
                        .settings = runtime_module->Settings,
                        .runtime_manager = runtime_module->Manager,
                        .management_host = [this](const Context& ctx, const std::string& plugin_id,
                                                  const std::string& directory) {
                          return OpenPluginControlHost(ctx, plugin_id, directory);
                        }});
  agent_home = NewAgentHome(
      ctx, {.workspace_dir = workspace_paths.root,
            .pi_home = runtime_module->PiHome,
            .backend = {.config = config,
                        .bundle = runtime_module->PiBundle,
                        .tools = runtime_module->Tools,
                        .models = runtime_module->Models,
                        .pi_account = runtime_module->PiAccount,
                        .plugins = plugins->packages,
                        .open_tools = AgentPluginToolsOpener(),
                        .shared_history_db =
                            databases && databases->postgres ? databases->workspace_db : nullptr}});
  return runtime_module->ExtensionError;
}

void ApplicationAssembly::WireAgentMCPConfiguration() {
  // Only the desktop's pi home has a managed entry or a legacy configuration to take over.
  if (config.web_mode) return;
  if (Error err = runtime_module->Tools->DetachManagedMCP()) {
    Log().Warn("managed MCP configuration unavailable; existing files retained", {{"error", err}});
  }
  const std::string legacy_home = LegacyAgentHome();
  if (legacy_home.empty()) return;
  Error migration = runtime_module->Tools->MigrateLegacyMCP(legacy_home);
  if (migration) {
    Log().Warn("旧 MCP 配置迁移未完成，原文件保留；请查看 MCP 设置诊断", {{"error", migration}});
  }
}

}  // namespace pluvo::app
