// PluginsModule: the model plug-in package manager of the settings module and what is built
// over it once by NewPluginsModule: the plug-in tool services (tool configuration,
// management actions, pages, the agent runs' tool sessions, the MCP servers and runtime
// assets) with the settings handlers' view of them, connected both ways with the runtime:
// tools read plain settings from the settings database, secret ones from the credentials
// and generation setups from the settings service; their runtime resources are registered
// with, resolved by and admitted through the runtime manager.
//
//   plugins = NewPluginsModule({.packages = manager, .runtime_manager = runtime->Manager,
//                               .management_host = open_control_host});
//   plugins->tools->sessions;  // null without a package manager
#pragma once

#include <memory>

#include "services/server/internal/app/service_declarations.h"
#include "services/server/internal/service/pluginstore/management_actions.h"

namespace pluvo::app {

class PluginExtensions;
struct PluginToolServices;

struct PluginsInputs {
  // Null: nothing is built over it.
  std::shared_ptr<service::pluginstore::Service> packages;
  // Without both, tool configuration answers that it is unavailable.
  std::shared_ptr<repository::settings::AppSettingRepository> app_settings;
  std::shared_ptr<service::credentials::Service> credentials;
  std::shared_ptr<const service::settings::Settings> settings;
  std::shared_ptr<service::runtimemanager::Manager> runtime_manager;
  // Opens the host services a management action calls back into.
  service::pluginstore::ManagementHostFactory management_host;
};

struct PluginsModule {
  std::shared_ptr<service::pluginstore::Service> packages;
  // Unset without a package manager.
  std::shared_ptr<PluginToolServices> tools;
  std::shared_ptr<PluginExtensions> extensions;
};

// The package manager closes the tool services through the hooks bound here, before it
// closes itself; call before it starts.
[[nodiscard]] std::shared_ptr<const PluginsModule> NewPluginsModule(PluginsInputs in);

}  // namespace pluvo::app
