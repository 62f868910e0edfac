// PluginExtensions: the model plug-in settings handlers' view of the plug-in tool services:
// tool configuration, management actions and their background operations, and page
// sessions. PluginToolServices holds those services together with the agent tool sessions
// and the MCP servers, and binds their shutdown hooks to the package manager at once.
//
//   PluginToolServices tools =
//       NewPluginToolServices(manager, builtins, settings, secrets, management_host);
//   auto extensions = std::make_shared<PluginExtensions>(tools);
//   Result<http::settings::UISession> page = extensions->OpenUI("acme.tools");
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/server/internal/http/settings/model_plugin_extensions.h"
#include "services/server/internal/service/pluginstore/management_actions.h"
#include "services/server/internal/service/pluginstore/mcp_tools.h"
#include "services/server/internal/service/pluginstore/page_sessions.h"
#include "services/server/internal/service/pluginstore/runtime_assets.h"
#include "services/server/internal/service/pluginstore/service.h"
#include "services/server/internal/service/pluginstore/tool_config.h"
#include "services/server/internal/service/pluginstore/tool_sessions.h"

namespace pluvo::app {

struct PluginToolServices {
  std::shared_ptr<service::pluginstore::ToolConfigurations> configurations;
  std::shared_ptr<service::pluginstore::ToolSessions> sessions;
  std::shared_ptr<service::pluginstore::PluginMCPServers> mcp_servers;
  std::shared_ptr<service::pluginstore::ManagementActions> actions;
  std::shared_ptr<service::pluginstore::PluginPages> pages;
  std::shared_ptr<service::pluginstore::RuntimeAssets> runtime_assets;
};

// Builds the services over the package manager, which they keep alive, and binds every
// service's hooks to it in one ToolHooks (binding replaces all hooks). management_host opens
// the host services a management action calls back into. Call before the package manager
// starts.
[[nodiscard]] PluginToolServices NewPluginToolServices(
    std::shared_ptr<service::pluginstore::Service> manager,
    const std::vector<service::pluginstore::BuiltinRegistration>& builtins,
    std::shared_ptr<service::pluginstore::ToolSettings> settings,
    std::shared_ptr<service::pluginstore::ToolSecrets> secrets,
    service::pluginstore::ManagementHostFactory management_host);

class PluginExtensions final : public http::settings::ModelPluginExtensions {
 public:
  explicit PluginExtensions(PluginToolServices services) : services_(std::move(services)) {}

  Result<http::settings::ToolConfiguration> ToolConfiguration(
      const std::string& plugin_id) override;
  Result<http::settings::ToolConfiguration> SaveToolConfiguration(
      const std::string& plugin_id, const std::map<std::string, std::string>& values) override;
  Result<json::Raw> Management(const Context& ctx, const std::string& plugin_id) override;
  Result<json::Raw> InvokeControl(const Context& ctx, const std::string& plugin_id,
                                  const std::string& action, const json::Raw& arguments) override;
  Result<json::Raw> ControlOperation(const std::string& plugin_id,
                                     const std::string& operation_id) override;
  Result<json::Raw> CancelControl(const std::string& plugin_id,
                                  const std::string& operation_id) override;
  Result<http::settings::UISession> OpenUI(const std::string& plugin_id) override;
  Error TouchUI(const std::string& plugin_id, const std::string& session_id) override;
  void CloseUI(const std::string& plugin_id, const std::string& session_id) override;
  Result<std::string> UIAsset(const std::string& session_id,
                              const std::string& asset_path) override;

 private:
  PluginToolServices services_;
};

}  // namespace pluvo::app
