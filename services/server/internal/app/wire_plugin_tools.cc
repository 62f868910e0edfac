// Part of module settings: the model plug-in tool services over the package manager, with
// plain tool settings in the settings database and secret ones in the credential service.
#include <memory>

#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/plugin_extensions.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/modelplugins/tool_config_stores.h"

namespace pluvo::app {

Error ApplicationAssembly::WirePluginTools() {
  if (!model_plugins) return Error();
  namespace mp = service::modelplugins;
  // Without the settings database both stay unbound and tool configuration answers that it
  // is unavailable.
  std::shared_ptr<mp::ToolSettings> settings;
  std::shared_ptr<mp::ToolSecrets> secrets;
  if (settings_repos.app_settings && credentials) {
    settings = std::make_shared<mp::ToolSettingsOver<repository::settings::AppSettingRepository>>(
        settings_repos.app_settings);
    secrets = std::make_shared<mp::ToolSecretsOver<service::credentials::Service>>(credentials);
  }
  // The package manager closes them through the hooks bound here, before it closes itself.
  plugin_tools = std::make_shared<PluginToolServices>(
      NewPluginToolServices(model_plugins, /*builtins=*/{}, settings, secrets));
  model_plugin_extensions = std::make_shared<PluginExtensions>(*plugin_tools);
  plugin_mcp_servers = plugin_tools->mcp_servers;
  return Error();
}

}  // namespace pluvo::app
