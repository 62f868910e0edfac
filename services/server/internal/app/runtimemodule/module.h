// Module: the runtime-side services the settings module builds once per start: the
// credential service, the edition extensions initialised over it, the settings service, the
// local runtime manager with the managed runtime directory it owns and its agent tools
// service, the provider sign-ins, the ComfyUI connections, the coding agent's paths and
// subscription account, and the model connection service. OpenManaged is the one way the
// server opens a managed runtime directory: claimed for the workspace, with the embedded
// root catalog, and with every installation's download sources read from the settings.
//
//   runtimemodule::Module module({.workspace_dir = root, .runtime_workspace_dir = root +
//   "/.quorvel-runtime"},
//                          {.api_keys = repos.api_keys, .app_settings = repos.app_settings},
//                          [&] { return side_of(plugins_pending.get()); });
//   PLUVO_TRY(module.Start([&](std::string_view name, kernel::Cleanup cleanup) {
//     return OwnApplicationResource(scope, name, std::move(cleanup));
//   }));
//   module.Manager->ListRuntimeProjects(ctx);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/kernel/scope.h"
#include "services/server/internal/app/runtimemodule/agent_connections.h"
#include "services/server/internal/app/runtimemodule/extensions.h"
#include "services/server/internal/repository/settings/api_key_store.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/repository/settings/comfyui_connection_repository.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/providerconnection/comfyui/comfyui.h"
#include "services/server/internal/service/providerconnection/connectionstore/store.h"
#include "services/server/internal/service/providerconnection/login/service.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/providerconnection/piaccount/manager.h"
#include "services/server/internal/service/runtimemanager/access/access.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"
#include "services/server/internal/service/settings/app_setting_store.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app::runtimemodule {

struct ModuleOptions {
  std::string workspace_dir;
  // The default runtime directory; blank: no managed runtime.
  std::string runtime_workspace_dir;
  // Where the coding agent's bundle lies; blank or without a bundle: no agent paths.
  std::string agent_bin_dir;
  // The configured ffmpeg executable and tool directory (either may be blank), for the
  // agent tools service.
  std::string ffmpeg_path;
  std::string ffmpeg_bin_dir;
  // Absent lists differ from empty ones: no list leaves every provider enabled.
  std::optional<std::vector<std::string>> model_platforms;
  std::optional<std::vector<std::string>> generation_clis;
  std::string quorvel_base_url;
  // Handed to every extension; its credential store is set to the credential service.
  http::router::RuntimeExtensionHost extension_host;
};

// The settings repositories the module builds on; either may be absent.
struct Repositories {
  std::shared_ptr<repository::settings::APIKeyStore> api_keys;
  std::shared_ptr<repository::settings::AppSettingRepository> app_settings;
  std::shared_ptr<repository::settings::ComfyUIConnectionRepository> comfyui_connections;
};

// The plug-in id and store id whose connections are the ComfyUI connection service's.
inline constexpr std::string_view kComfyUIPluginID = "quorvel.comfyui";
inline constexpr std::string_view kComfyUIStoreID = "comfyui";

// What the model connections and the subscription sign-in read of the plug-in package
// manager, which the settings wiring sets up beside this module.
struct PluginSide {
  // The enabled plug-ins' agent declarations.
  std::shared_ptr<service::providerconnection::models::ProfileDeclarations> declarations;
  // The installed plug-ins, for the connections they declare over provider settings.
  InstallationLister installations;
  // Whether one plug-in owns the subscription sign-in, and holding it for each sign-in.
  service::providerconnection::piaccount::Manager::PluginAvailability pi_account_available;
  service::providerconnection::piaccount::Manager::PluginAdmission pi_account_admission;
};
// Called once by Start, after the directory and extension work, where the first service that
// reads the plug-ins is built: the package manager is set up meanwhile on another thread.
using AwaitPlugins = std::function<PluginSide()>;

// Registers a cleanup as a lease of the calling kernel module.
using Register = std::function<Error(std::string_view name, kernel::Cleanup cleanup)>;

// The runtime manager's view of the settings store.
std::shared_ptr<service::runtimemanager::access::AppSettingStore> RuntimeSettingsOver(
    std::shared_ptr<service::settings::AppSettingStore> store);

// No runtime and no error for a blank directory. Otherwise the directory is claimed for the
// workspace (refused when it belongs to something else) and opened by the runtime library.
Result<std::shared_ptr<service::runtimemanager::access::ManagedRuntime>> OpenManaged(
    std::string_view runtime_dir, std::string_view workspace_dir,
    std::shared_ptr<service::runtimemanager::access::AppSettingStore> app_settings);

class Module {
 public:
  // plugins is required: Start refuses to build the services without it.
  Module(ModuleOptions options, Repositories repos, AwaitPlugins plugins,
         Extensions extensions = {})
      : options_(std::move(options)),
        repos_(std::move(repos)),
        plugins_(std::move(plugins)),
        extensions_(std::move(extensions)) {}

  // Builds the services in order. Each extension's close is registered as a
  // "runtime-extension" lease before any is initialised, so a failed initialisation (kept in
  // ExtensionError and returned) still closes them all; "managed-runtime",
  // "provider-connections" and "pi-account" follow, so the kernel closes them in the reverse
  // order. A runtime directory that cannot be opened only leaves the manager without a
  // runtime; a missing agent bundle only leaves its paths empty.
  Error Start(const Register& register_lease);

  std::shared_ptr<service::settings::AppSettingStore> app_settings;
  std::shared_ptr<service::credentials::Service> Credentials;
  std::shared_ptr<service::settings::Settings> Settings;
  std::shared_ptr<service::runtimemanager::Manager> Manager;
  // The media tools and the coding agent's MCP configuration, admitted by Manager.
  std::shared_ptr<service::runtimemanager::runtimetools::Service> Tools;
  // The sign-ins of the settings pages and of CLI plug-ins; null without the credential
  // service (no settings database).
  std::shared_ptr<service::providerconnection::login::Service> Connections;
  // The coding agent's bundle (its paths empty and why, when it is not in place), its
  // private home below the workspace, and its subscription account.
  service::agentapp::engine::pi::PiBundle PiBundle;
  std::string PiHome;
  std::shared_ptr<service::providerconnection::piaccount::Manager> PiAccount;
  // The model connection profiles with their keys and the coding agent's account bridge.
  std::shared_ptr<service::providerconnection::models::Connections> Models;
  Error ManagedRuntimeError;  // why the managed runtime did not open
  Error ExtensionError;       // why an extension did not initialise
  // The maker account's credential source of the extensions, without operation ids; null
  // when no extension provides one.
  std::shared_ptr<service::generation::core::QuorvelCredentialSource> QuorvelCredentials;
  // The same source as the extension gave it, for its optional capabilities.
  std::shared_ptr<service::generation::core::QuorvelCredentialSource> AccountCredentialSource;
  std::shared_ptr<service::providerconnection::comfyui::ComfyUI> ComfyUI;

  // The connection store of a plug-in, made on its first request: the first declaration
  // seen for a plug-in keeps its adapter for the rest of the process.
  service::providerconnection::connectionstore::Adapter ConnectionAdapter(
      const std::string& plugin_id,
      const service::providerconnection::connectionstore::ConnectionManagement& declaration);

 private:
  // The steps of Start, in its order.
  Error StartCredentialsAndExtensions(const Register& register_lease);
  std::shared_ptr<service::runtimemanager::access::ManagedRuntime> OpenManagedRuntime(
      const std::shared_ptr<service::runtimemanager::access::AppSettingStore>& runtime_settings,
      std::string* runtime_dir);
  Error StartManager(
      const Register& register_lease,
      const std::shared_ptr<service::runtimemanager::access::AppSettingStore>& runtime_settings,
      std::shared_ptr<service::runtimemanager::access::ManagedRuntime> managed,
      const std::string& runtime_dir);
  Error StartSignIns(const Register& register_lease);
  Error StartModels(PluginSide& plugins);
  Error StartPiAccount(const Register& register_lease, const std::string& sign_in_extension,
                       PluginSide& plugins);

  std::mutex connection_mu_;
  std::map<std::string, service::providerconnection::connectionstore::Adapter> connection_stores_;
  ModuleOptions options_;
  Repositories repos_;
  AwaitPlugins plugins_;  // taken by Start
  Extensions extensions_;
};

}  // namespace pluvo::app::runtimemodule
