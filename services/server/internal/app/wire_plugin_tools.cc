// Part of module settings: the model plug-in package manager connected both ways with the
// runtime: its tools read plain settings from the settings database, secret ones from the
// credential service and generation setups from the settings service; their runtime
// resources are registered with, resolved by and admitted through the runtime manager; and
// management actions get host services rooted at their scratch directory. Also the host
// services session of any plug-in call, with the plug-in's own connection store in front.
#include <atomic>
#include <memory>
#include <utility>

#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/modelplugins/pluginapi/connection_host.h"
#include "services/server/internal/app/agent_plugin_tools.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/plugin_extensions.h"
#include "services/server/internal/app/plugin_tool_host.h"
#include "services/server/internal/app/runtime/module.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_manager.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/modelplugins/tool_config_stores.h"
#include "services/server/internal/service/modelplugins/tool_runtime_resources.h"
#include "services/server/internal/service/plugintoolhost/session.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/plugin_runtime_call.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app {
namespace {

namespace mp = service::modelplugins;
namespace tool_api = ::pluvo::modelplugins::pluginapi;
namespace toolhost = service::plugintoolhost;
namespace rm = service::runtimemanager;

// The user's shared skill directory, when the home directory is known.
std::vector<std::string> PluginSkillRoots() {
  const std::string home = Getenv("HOME");
  if (home.empty()) return {};
  return {filepath::Join(home, ".agents", "skills")};
}

}  // namespace

Result<std::shared_ptr<toolhost::Session>> ApplicationAssembly::NewPluginToolHost(
    const std::string& directory, const std::string& project_id) {
  toolhost::MediaResolver media;
  if (runtime_tools) {
    media = toolhost::MediaResolverOf(runtime_tools);
  } else {
    media = [](const Context&, std::string_view) -> Result<toolhost::MediaTool> {
      return Error("media tools are unavailable", ErrorKind::kUnavailable);
    };
  }
  std::vector<toolhost::RuntimeFactory> runtime;
  if (runtime_manager) {
    runtime.push_back(
        toolhost::RuntimeFactoryOf(std::make_shared<rm::ManagerRuntimeCalls>(runtime_manager)));
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<toolhost::Session> session,
                         toolhost::Session::Open(directory, std::move(media), std::move(runtime)));
  // The file catalogs exist once the assets module ran; calls come only after start.
  auto assets = std::make_shared<PluginAssetHost>(
      [this](const Context& ctx, std::string_view project)
          -> Result<std::shared_ptr<service::assetcatalog::legacy::Service>> {
        if (!catalog) return std::shared_ptr<service::assetcatalog::legacy::Service>();
        return catalog->Resolve(ctx, project);
      });
  session->SetApplicationContext("", "", filepath::Join(workspace_paths.root, ".quorvel-pluvo"),
                                 pi_home, PluginSkillRoots(), project_id, std::move(assets));
  return session;
}

Result<std::shared_ptr<tool_api::ToolHost>> ApplicationAssembly::BindConnectionManagement(
    std::shared_ptr<tool_api::ToolHost> host, const std::string& plugin_id) {
  if (!model_plugins) return host;
  std::optional<mp::Installation> installed = model_plugins->Lookup(plugin_id);
  if (!installed || !installed->manifest.connections) return host;
  const tool_api::ConnectionManagement& declaration = *installed->manifest.connections;
  if (!runtime_module) return Error("connection store unavailable", ErrorKind::kUnavailable);
  service::providerconnection::connectionstore::Adapter adapter =
      runtime_module->ConnectionAdapter(plugin_id, declaration);
  // The first declaration seen keeps its store: a later one naming another store or
  // resource must not reach it.
  if (!adapter.Allows(plugin_id, &declaration)) {
    return Error("connection store unavailable", ErrorKind::kUnavailable);
  }
  return std::shared_ptr<tool_api::ToolHost>(std::make_shared<tool_api::PluginConnectionHost>(
      std::move(host), std::make_shared<AdapterConnectionStore>(adapter.call)));
}

Result<tool_api::ToolCallHost> ApplicationAssembly::OpenPluginControlHost(
    const Context& ctx, const std::string& plugin_id, const std::string& directory) {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<toolhost::Session> session,
                         NewPluginToolHost(directory, ""));
  Result<tool_api::ToolCallHost> call = session->BeginToolCall(ctx, plugin_id);
  if (!call.ok()) {
    session->Close().Ignore();
    return call.error();
  }
  Result<std::shared_ptr<tool_api::ToolHost>> bound =
      BindConnectionManagement(call->host, plugin_id);
  if (!bound.ok()) {
    if (call->release) call->release();
    session->Close().Ignore();
    return bound.error();
  }
  // The call context ends before the session's file root closes, and only once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto release = [done, end = std::move(call->release), session] {
    if (done->exchange(true)) return;
    if (end) end();
    session->Close().Ignore();
  };
  return tool_api::ToolCallHost{.host = std::move(bound).value(), .release = std::move(release)};
}

Error ApplicationAssembly::WirePluginTools() {
  if (!model_plugins) return Error();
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
  // Management actions get host services rooted at their scratch directory.
  plugin_tools = std::make_shared<PluginToolServices>(NewPluginToolServices(
      model_plugins, /*builtins=*/{}, settings, secrets,
      [this](const Context& ctx, const std::string& plugin_id, const std::string& directory) {
        return OpenPluginControlHost(ctx, plugin_id, directory);
      }));
  model_plugin_extensions = std::make_shared<PluginExtensions>(*plugin_tools);
  plugin_mcp_servers = plugin_tools->mcp_servers;

  if (runtime_manager) {
    model_plugins->BindToolResources(mp::RegisterToolResources(runtime_manager),
                                     mp::UnregisterToolResources(runtime_manager));
    std::weak_ptr<rm::Manager> manager = runtime_manager;
    plugin_tools->mcp_servers->BindToolRuntime(
        [manager](const Context& ctx, const std::string& plugin_id, const std::string& resource_id,
                  const std::string& action) -> Result<mp::ToolRuntimeUse> {
          std::shared_ptr<rm::Manager> held = manager.lock();
          if (!held) return Error("plugin runtime host unavailable", ErrorKind::kUnavailable);
          return held->AcquirePluginRuntimeAction(ctx, plugin_id, resource_id, action);
        });
  }
  if (std::shared_ptr<const service::settings::Settings> setups = settings_service) {
    plugin_tools->configurations->BindToolProviderValues(
        [setups](const Context& ctx, std::string_view provider_id) -> Result<mp::ToolValueMap> {
          PLUVO_ASSIGN_OR_RETURN(
              service::settings::SetupValues values,
              setups->GenerationProviderSetupResolver(std::string(provider_id))(ctx));
          return mp::ToolValueMap(values.begin(), values.end());
        });
  }

  // The runtime manager admits work of a plug-in through the plug-in's lease, and asks the
  // declaring plug-in to prepare or inspect its resources.
  if (runtime_manager) {
    std::weak_ptr<mp::Service> plugins = model_plugins;
    runtime_manager->BindPluginAdmission(
        [plugins](std::string_view plugin_id) -> Result<rm::Release> {
          std::shared_ptr<mp::Service> held = plugins.lock();
          if (!held) return Error("model plug-ins are unavailable", ErrorKind::kUnavailable);
          PLUVO_ASSIGN_OR_RETURN(mp::Release release, held->Acquire(std::string(plugin_id)));
          return rm::Release(std::move(release));
        });
    std::weak_ptr<mp::RuntimeAssets> assets = plugin_tools->runtime_assets;
    runtime_manager->BindResourceHooks(
        [assets](const Context& ctx, std::string_view resource_id,
                 std::string_view hook) -> Result<std::optional<json::Raw>> {
          std::shared_ptr<mp::RuntimeAssets> held = assets.lock();
          if (!held) return std::optional<json::Raw>();
          return held->InvokeResourceHook(ctx, std::string(resource_id), std::string(hook));
        });
  }
  return Error();
}

AgentToolsOpener ApplicationAssembly::AgentPluginToolsOpener() {
  if (!plugin_tools || !plugin_tools->sessions) return nullptr;
  return AgentPluginTools(plugin_tools->sessions,
                          [this](const std::string& directory, const std::string& project_id) {
                            return NewPluginToolHost(directory, project_id);
                          });
}

}  // namespace pluvo::app
