// The model plug-ins as the settings module builds them.
#include "services/server/internal/app/plugins_module.h"

#include <optional>
#include <string>
#include <utility>

#include "services/server/internal/app/plugin_extensions.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/pluginstore/tool_config_stores.h"
#include "services/server/internal/service/pluginstore/tool_runtime_resources.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app {

namespace mp = service::pluginstore;
namespace rm = service::runtimemanager;

// Builds the tool services over the package manager, then ties them to the runtime manager in both
// directions. Each optional input that is null skips its own bindings, and the result is const to
// its holders.
std::shared_ptr<const PluginsModule> NewPluginsModule(PluginsInputs in) {
  auto module = std::make_shared<PluginsModule>();
  module->packages = in.packages;
  if (!in.packages) return module;
  std::shared_ptr<mp::ToolSettings> settings;
  std::shared_ptr<mp::ToolSecrets> secrets;
  // Plain and secret settings come as a pair: with one source missing, both stores stay null.
  if (in.app_settings && in.credentials) {
    settings = std::make_shared<mp::ToolSettingsOver<repository::settings::AppSettingRepository>>(
        in.app_settings);
    secrets = std::make_shared<mp::ToolSecretsOver<service::credentials::Service>>(in.credentials);
  }
  // The management host factory is moved out of the inputs here, so it must not be read from them
  // further down.
  module->tools = std::make_shared<PluginToolServices>(NewPluginToolServices(
      in.packages, /*builtins=*/{}, settings, secrets, std::move(in.management_host)));
  module->extensions = std::make_shared<PluginExtensions>(*module->tools);
  const std::shared_ptr<PluginToolServices>& tools = module->tools;

  if (in.runtime_manager) {
    in.packages->BindToolResources(mp::RegisterToolResources(in.runtime_manager),
                                   mp::UnregisterToolResources(in.runtime_manager));
    // The callbacks between the tools and the runtime manager hold the other side weakly, here and
    // in both hooks below. Strong pointers both ways would form a cycle that keeps the two alive.
    std::weak_ptr<rm::Manager> manager = in.runtime_manager;
    tools->mcp_servers->BindToolRuntime(
        [manager](const Context& ctx, const std::string& plugin_id, const std::string& resource_id,
                  const std::string& action) -> Result<mp::ToolRuntimeUse> {
          // Locking keeps the manager alive for the length of the call; once it is gone the caller
          // gets an unavailable error.
          std::shared_ptr<rm::Manager> held = manager.lock();
          if (!held) return Error("plugin runtime host unavailable", ErrorKind::kUnavailable);
          return held->AcquirePluginRuntimeAction(ctx, plugin_id, resource_id, action);
        });
  }
  if (std::shared_ptr<const service::settings::Settings> setups = in.settings) {
    tools->configurations->BindToolProviderValues(
        [setups](const Context& ctx, std::string_view provider_id) -> Result<mp::ToolValueMap> {
          // The resolver is made for the provider on each call and run at once with the caller's
          // context, so values are fetched per request and not stored here.
          PLUVO_ASSIGN_OR_RETURN(
              service::settings::SetupValues values,
              setups->GenerationProviderSetupResolver(std::string(provider_id))(ctx));
          return mp::ToolValueMap(values.begin(), values.end());
        });
  }

  // The runtime manager admits work of a plug-in through the plug-in's lease, and asks the
  // declaring plug-in to prepare or inspect its resources.
  if (in.runtime_manager) {
    std::weak_ptr<mp::Service> plugins = in.packages;
    in.runtime_manager->BindPluginAdmission(
        [plugins](std::string_view plugin_id) -> Result<rm::Release> {
          std::shared_ptr<mp::Service> held = plugins.lock();
          if (!held) return Error("model plug-ins are unavailable", ErrorKind::kUnavailable);
          // The lease taken from the package manager is handed on as the runtime manager's own
          // release type, so the runtime manager decides when it ends. A failed Acquire is
          // returned and admits nothing.
          PLUVO_ASSIGN_OR_RETURN(mp::Release release, held->Acquire(std::string(plugin_id)));
          return rm::Release(std::move(release));
        });
    std::weak_ptr<mp::RuntimeAssets> assets = tools->runtime_assets;
    in.runtime_manager->BindResourceHooks(
        [assets](const Context& ctx, std::string_view resource_id,
                 std::string_view hook) -> Result<std::optional<json::Raw>> {
          std::shared_ptr<mp::RuntimeAssets> held = assets.lock();
          // Unlike admission, a hook whose assets are gone answers with an empty optional, not an
          // error, so the runtime manager sees no result instead of a failure.
          if (!held) return std::optional<json::Raw>();
          return held->InvokeResourceHook(ctx, std::string(resource_id), std::string(hook));
        });
  }
  return module;
}

}  // namespace pluvo::app
