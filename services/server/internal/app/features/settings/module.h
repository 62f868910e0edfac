// The settings area of serve: the model plug-in settings routes and page files over the package
// manager and the plug-in tool services; the Settings group's runtime project, model platform,
// JianYing drafts folder and UI preference routes over the settings service and the runtime
// manager, the model connection and account bridge routes over the model connection service, the
// coding agent's MCP routes over the runtime tools service and the plug-ins' MCP servers (the tool
// catalog with the built-in servers), and the pi account routes; and the provider API key, sign-in
// and generation provider setup routes.
#pragma once

#include <memory>
#include <vector>

#include "services/server/internal/app/feature.h"
#include "services/server/internal/mcpservers/catalog/catalog.h"

namespace pluvo::app::settingsmodule {

// What the settings routes stand on; any of it may be absent, and each route then answers that its
// service is unavailable.
struct SettingsServices {
  std::shared_ptr<service::pluginstore::Service> model_plugins;
  std::shared_ptr<http::settings::ModelPluginExtensions> extensions;
  std::shared_ptr<service::settings::Settings> settings;
  std::shared_ptr<service::runtimemanager::Manager> runtime_manager;
  std::shared_ptr<service::providerconnection::models::Connections> model_connections;
  std::shared_ptr<service::runtimemanager::runtimetools::Service> runtime_tools;
  std::shared_ptr<service::pluginstore::PluginMCPServers> plugin_mcp;
  std::shared_ptr<service::providerconnection::piaccount::Manager> pi_account;
  // The built-in MCP servers the tool catalog builds in memory, over the workspace.
  std::shared_ptr<service::workspacestate::Service> workspace;
  std::vector<mcpservers::catalog::BuiltinServer> builtin_mcp;
};

[[nodiscard]] http::router::AreaBuilder Routes(SettingsServices services);

// The provider API key, sign-in and generation provider setup routes over the credential service,
// the sign-in registry and the settings service, any of which may be absent.
[[nodiscard]] http::router::AreaBuilder ProviderCredentialsRoutes(
    std::shared_ptr<service::credentials::Service> credentials,
    std::shared_ptr<service::providerconnection::login::Service> connections,
    std::shared_ptr<service::settings::Settings> settings);

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::settingsmodule
