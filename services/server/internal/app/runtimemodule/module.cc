#include "services/server/internal/app/runtimemodule/module.h"

#include <optional>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/providers/quorvel/models.h"
#include "packages/runtime/catalog/open.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"
#include "services/server/internal/service/credentials/sealed_key_store.h"
#include "services/server/internal/service/providerconnection/models/runtime_home.h"
#include "services/server/internal/service/runtimemanager/catalog/trees.h"
#include "services/server/internal/service/runtimemanager/local_runtime.h"
#include "services/server/internal/service/runtimemanager/runtime_workspace.h"
#include "services/server/internal/service/runtimemanager/sources/installation.h"

namespace pluvo::app::runtimemodule {
namespace {

namespace rm = service::runtimemanager;

class RuntimeSettings final : public rm::access::AppSettingStore {
 public:
  explicit RuntimeSettings(std::shared_ptr<service::settings::AppSettingStore> store)
      : store_(std::move(store)) {}
  Error ClearAppSetting(std::string_view key) override { return store_->ClearAppSetting(key); }
  Result<std::pair<std::string, bool>> GetAppSetting(std::string_view key) override {
    PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> value, store_->GetAppSetting(key));
    if (!value) return std::make_pair(std::string(), false);
    return std::make_pair(std::move(*value), true);
  }
  Error SetAppSetting(std::string_view key, std::string_view value) override {
    return store_->SetAppSetting(key, value);
  }

 private:
  std::shared_ptr<service::settings::AppSettingStore> store_;
};

namespace pc = service::providerconnection;

// The managed ComfyUI server of one runtime resource.
class ResourceEndpoint final : public pc::comfyui::ManagedComfyUIEndpoints {
 public:
  ResourceEndpoint(std::shared_ptr<rm::Manager> manager, std::string resource)
      : manager_(std::move(manager)), resource_(std::move(resource)) {}
  Result<std::string> CurrentEndpoint(const Context& ctx) override { return Resolve(ctx, false); }
  Result<std::string> ResolveEndpoint(const Context& ctx) override { return Resolve(ctx, true); }

 private:
  Result<std::string> Resolve(const Context& ctx, bool start) {
    if (!manager_) return pc::comfyui::ErrRuntimeUnavailable();
    return manager_->ResolveServiceEndpoint(ctx, resource_, "", start);
  }
  std::shared_ptr<rm::Manager> manager_;
  std::string resource_;
};

// The credential service as the extensions hold it.
class ExtensionCredentials final : public http::router::CredentialStore {
 public:
  explicit ExtensionCredentials(std::shared_ptr<service::credentials::Service> credentials)
      : credentials_(std::move(credentials)) {}
  Error Clear(std::string_view key) override { return credentials_->Clear(key); }
  Result<service::settings::StoredCredential> Get(std::string_view key) override {
    return credentials_->Get(key);
  }
  Error Set(std::string_view key, std::string_view value) override {
    return credentials_->Set(key, value);
  }

 private:
  std::shared_ptr<service::credentials::Service> credentials_;
};

// The credential service as the model connections keep their profile keys in it.
class ModelProfileKeys final : public pc::models::KeyStore {
 public:
  explicit ModelProfileKeys(std::shared_ptr<service::credentials::Service> credentials)
      : credentials_(std::move(credentials)) {}
  Result<service::settings::StoredCredential> Get(std::string_view slot) override {
    return credentials_->Get(slot);
  }
  Error Set(std::string_view slot, std::string_view value) override {
    return credentials_->Set(slot, value);
  }
  Error Clear(std::string_view slot) override { return credentials_->Clear(slot); }

 private:
  std::shared_ptr<service::credentials::Service> credentials_;
};

// The settings service as the credential service's catalog: which providers are offered
// and their credential declarations. Weak: the settings service reads its secrets through
// the credential service, which holds this catalog.
class SettingsCatalog final : public service::credentials::Catalog {
 public:
  explicit SettingsCatalog(std::weak_ptr<const service::settings::Settings> settings)
      : settings_(std::move(settings)) {}
  bool CredentialProviderEnabled(std::string_view provider_id) const override {
    std::shared_ptr<const service::settings::Settings> held = settings_.lock();
    return held != nullptr && held->CredentialProviderEnabled(provider_id);
  }
  std::vector<generationengine::ProviderCredentials> GenerationCredentialGroups() const override {
    std::shared_ptr<const service::settings::Settings> held = settings_.lock();
    if (!held) return {};
    return held->GenerationCredentialGroups();
  }

 private:
  std::weak_ptr<const service::settings::Settings> settings_;
};

// A bundle path, or empty when the bundle lacks it: the services that need it then answer
// that they are unavailable.
const Error& ErrInvalidConnectionSnapshot() {
  static const Error err = Sentinel("invalid connection snapshot");
  return err;
}

}  // namespace

std::shared_ptr<rm::access::AppSettingStore> RuntimeSettingsOver(
    std::shared_ptr<service::settings::AppSettingStore> store) {
  if (!store) return nullptr;
  return std::make_shared<RuntimeSettings>(std::move(store));
}

Result<std::shared_ptr<rm::access::ManagedRuntime>> OpenManaged(
    std::string_view runtime_dir, std::string_view workspace_dir,
    std::shared_ptr<rm::access::AppSettingStore> app_settings) {
  const std::string dir = strings::TrimSpaceCopy(runtime_dir);
  if (dir.empty()) return std::shared_ptr<rm::access::ManagedRuntime>();
  // The embedded root catalog holds the download-source documents and no project entry, so
  // the runtime library opens without a catalog directory of its own; plug-ins contribute
  // their entries through the manager. Every installation reads its download sources from
  // the source settings afresh, a plug-in resource's over the root merged with its catalog.
  PLUVO_TRY(rm::catalog::FS().error());
  return rm::OpenOwnedRuntime(
      dir, workspace_dir,
      [app_settings](
          const std::string& claimed) -> Result<std::shared_ptr<rm::access::ManagedRuntime>> {
        pluvo::runtime::handle::Config config{.workspace_dir = claimed, .logger = Log()};
        config.resolve_catalog_installation_settings = [app_settings](const Context& ctx,
                                                                      std::string_view id) {
          return rm::sources::ResolveRuntimeCatalogInstallationSettings(ctx, app_settings.get(), id,
                                                                        {});
        };
        config.resolve_catalog_resource_settings =
            [app_settings](const Context& ctx, std::string_view id, std::string_view catalog_dir)
            -> Result<pluvo::runtime::handle::CatalogInstallationSettings> {
          PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const rm::catalog::Tree> root, rm::catalog::FS());
          PLUVO_ASSIGN_OR_RETURN(
              std::shared_ptr<const rm::catalog::Tree> merged,
              rm::catalog::Merge({root, rm::catalog::DirectoryTree(std::string(catalog_dir))}));
          return rm::sources::ResolveRuntimeCatalogInstallationSettings(ctx, app_settings.get(), id,
                                                                        {merged});
        };
        PLUVO_ASSIGN_OR_RETURN(pluvo::runtime::catalog::OpenedRuntime opened,
                               pluvo::runtime::catalog::OpenRuntime(std::move(config)));
        return std::shared_ptr<rm::access::ManagedRuntime>(
            rm::LocalRuntime::Make(std::move(opened)));
      });
}

Error Module::Start(const Register& register_lease) {
  // Taken at once, so that the package manager is held no longer than this start.
  AwaitPlugins await_plugins = std::move(plugins_);
  if (!await_plugins) return Error("runtime module started without the plug-in package manager");
  if (repos_.app_settings) {
    app_settings = std::make_shared<
        service::settings::AppSettingStoreOver<repository::settings::AppSettingRepository>>(
        repos_.app_settings);
  }
  std::shared_ptr<rm::access::AppSettingStore> runtime_settings = RuntimeSettingsOver(app_settings);
  PLUVO_TRY(StartCredentialsAndExtensions(register_lease));
  // 4. The managed runtime directory: the user's choice, else the default.
  std::string runtime_dir = options_.runtime_workspace_dir;
  std::shared_ptr<rm::access::ManagedRuntime> managed =
      OpenManagedRuntime(runtime_settings, &runtime_dir);
  PLUVO_TRY(StartManager(register_lease, runtime_settings, managed, runtime_dir));
  PLUVO_TRY(StartSignIns(register_lease));
  // 9. The ComfyUI connections over the settings database's table.
  ComfyUI = std::make_shared<pc::comfyui::ComfyUI>(
      repos_.comfyui_connections
          ? std::make_shared<pc::comfyui::RepositoryConnectionStore>(repos_.comfyui_connections)
          : nullptr);

  // 10. The coding agent's bundle.
  namespace engine_pi = service::agentapp::engine::pi;
  PiBundle = engine_pi::ResolvePiBundle(options_.agent_bin_dir);
  // Said at start too: whoever started the server reads it before any message fails.
  if (PiBundle.unavailable) Log().Warn("agents cannot run", {{"error", PiBundle.unavailable}});
  const std::string& sign_in_extension = PiBundle.sign_in_extension;

  // 11. The maker account as the model connections see it.
  if (auto source = runtimemodule::QuorvelCredentials(extensions_)) {
    AccountCredentialSource = source;
    QuorvelCredentials = std::make_shared<PiQuorvelCredentialSourceAdapter>(std::move(source));
  }

  // 12. The plug-ins, which the model connections and the subscription sign-in read.
  PluginSide plugins = await_plugins();

  PLUVO_TRY(StartModels(plugins));
  PLUVO_TRY(StartPiAccount(register_lease, sign_in_extension, plugins));

  // 15. Empty here: a failed extension already ended the start above.
  return ExtensionError;
}

Error Module::StartCredentialsAndExtensions(const Register& register_lease) {
  // 1. Credentials: keys in the sealed store, account identities in the app settings.
  if (repos_.api_keys) {
    Credentials = std::make_shared<service::credentials::Service>(
        std::make_shared<service::credentials::SealedKeyStore>(repos_.api_keys), app_settings);
  }

  // 2, 3. The extensions: every close is owned before the first initialisation runs.
  for (const auto& extension : extensions_) {
    if (!extension) continue;
    PLUVO_TRY(register_lease("runtime-extension",
                             [extension](const Context&) { return extension->Close(); }));
  }
  http::router::RuntimeExtensionHost host = options_.extension_host;
  host.credential_store =
      Credentials ? std::make_shared<ExtensionCredentials>(Credentials) : nullptr;
  if (Error err = InitializeExtensions(extensions_, host)) {
    ExtensionError = err;
    return err;
  }
  return Error();
}

std::shared_ptr<rm::access::ManagedRuntime> Module::OpenManagedRuntime(
    const std::shared_ptr<rm::access::AppSettingStore>& runtime_settings,
    std::string* runtime_dir) {
  std::shared_ptr<rm::access::ManagedRuntime> managed;
  Result<std::string> resolved =
      runtime_settings
          ? rm::ResolveRuntimeWorkspaceDir(runtime_settings.get(), options_.runtime_workspace_dir)
          : Result<std::string>(options_.runtime_workspace_dir);
  if (resolved.ok()) {
    *runtime_dir = *resolved;
    Result<std::shared_ptr<rm::access::ManagedRuntime>> opened =
        OpenManaged(*runtime_dir, options_.workspace_dir, runtime_settings);
    if (opened.ok()) {
      managed = std::move(opened).value();
    } else {
      ManagedRuntimeError = opened.error();
    }
  } else {
    ManagedRuntimeError = resolved.error();
  }
  if (ManagedRuntimeError) {
    Log().Warn("managed Runtime unavailable; local Runtime features are disabled",
               {{"workspace_dir", options_.workspace_dir}, {"error", ManagedRuntimeError}});
  }
  return managed;
}

Error Module::StartManager(const Register& register_lease,
                           const std::shared_ptr<rm::access::AppSettingStore>& runtime_settings,
                           std::shared_ptr<rm::access::ManagedRuntime> managed,
                           const std::string& runtime_dir) {
  // 5. The settings service, with what the configuration says of the platforms and
  // command-line tools offered.
  Settings = std::make_shared<service::settings::Settings>(
      Credentials, app_settings,
      service::settings::SettingsOptions{.model_platforms = options_.model_platforms,
                                         .generation_clis = options_.generation_clis,
                                         .quorvel_base_url = options_.quorvel_base_url});

  // 6, 7. The runtime manager with its agent tools service, closed with the module; the
  // directories a later switch starts from, and how it opens another one.
  Manager = std::make_shared<rm::Manager>(
      runtime_settings, managed,
      rm::Manager::RuntimeWorkspace{
          .default_dir = options_.runtime_workspace_dir,
          .active_dir = runtime_dir,
          .open = [workspace = options_.workspace_dir, runtime_settings](const std::string& dir) {
            return OpenManaged(dir, workspace, runtime_settings);
          }});
  // The settings service is built over the credentials, so it is their catalog from here.
  if (Credentials) Credentials->SetCatalog(std::make_shared<SettingsCatalog>(Settings));
  std::shared_ptr<rm::Manager> manager = Manager;
  // The coding agent's private home is below the workspace whether or not its bundle is
  // there.
  PiHome = pc::models::DefaultPiHome(options_.workspace_dir);
  Tools = std::make_shared<rm::runtimetools::Service>(
      runtime_settings, Manager,
      rm::runtimetools::AgentPaths{.ffmpeg_path = options_.ffmpeg_path,
                            .ffmpeg_dir = options_.ffmpeg_bin_dir,
                            .pi_home = PiHome});
  PLUVO_TRY(register_lease("managed-runtime",
                           [manager](const Context& ctx) { return manager->Close(ctx); }));
  return Error();
}

Error Module::StartSignIns(const Register& register_lease) {
  // 8. The sign-ins run inside the manager's workspace admission, so an open sign-in keeps
  // the runtime directory from moving underneath it. Without credentials there is nothing
  // to sign in to, and the sign-in routes answer that the service is unavailable.
  std::weak_ptr<rm::Manager> weak_manager = Manager;
  if (Credentials) {
    Connections = std::make_shared<pc::login::Service>(
        std::make_shared<pc::login::CredentialsOver>(Credentials),
        [weak_manager](const Context& ctx) -> Result<std::function<void()>> {
          std::shared_ptr<rm::Manager> held = weak_manager.lock();
          return rm::BeginWorkspaceAdmission(held.get(), ctx);
        });
    std::shared_ptr<pc::login::Service> connections = Connections;
    PLUVO_TRY(register_lease("provider-connections", [connections](const Context& ctx) {
      return connections->Close(ctx);
    }));
  }
  return Error();
}

Error Module::StartModels(PluginSide& plugins) {
  // 13. The model connections, with the agent connections plug-ins declare over provider
  // settings, read afresh on every call.
  pc::models::ConnectionsOptions models{
      .app_settings = app_settings,
      .keys = Credentials ? std::make_shared<ModelProfileKeys>(Credentials) : nullptr,
      .declarations = std::move(plugins.declarations),
      .quorvel_base_url = options_.quorvel_base_url,
      .quorvel_credentials = QuorvelCredentials,
      .account_model_selector =
          [](std::string_view catalog,
             const modelplugins::pluginapi::AgentContribution& contribution) {
            return ::pluvo::providers::quorvel::SelectAgentModels(catalog, &contribution);
          },
      .pi_home = PiHome,
      .api_connections = plugins.installations ? ConfiguredAgentConnections(
                                                     std::move(plugins.installations), Settings)
                                               : nullptr};
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<pc::models::Connections> made,
                         pc::models::Connections::Create(std::move(models)));
  Models = std::move(made);
  return Error();
}

Error Module::StartPiAccount(const Register& register_lease, const std::string& sign_in_extension,
                             PluginSide& plugins) {
  std::weak_ptr<rm::Manager> weak_manager = Manager;
  // 14. The subscription sign-in through the pi program, admitted like any workspace use,
  // offered only while the model connections' default account connection is usable (held
  // weakly, so it keeps them alive no longer than the module does) and while one plug-in
  // owns it.
  std::weak_ptr<pc::models::Connections> weak_models = Models;
  PiAccount = std::make_shared<pc::piaccount::Manager>(
      PiBundle.executable, PiHome, sign_in_extension,
      pc::piaccount::Manager::Hooks{
          .workspace_admission =
              [weak_manager](const Context& ctx) -> Result<std::function<void()>> {
            std::shared_ptr<rm::Manager> held = weak_manager.lock();
            return rm::BeginWorkspaceUse(held.get(), ctx);
          },
          .availability =
              [weak_models](const Context& ctx, bool signed_in) {
                std::shared_ptr<pc::models::Connections> held = weak_models.lock();
                return held != nullptr && held->DefaultAvailable(ctx, signed_in);
              },
          .plugin_available = std::move(plugins.pi_account_available),
          .plugin_admission = std::move(plugins.pi_account_admission)});
  std::shared_ptr<pc::piaccount::Manager> account = PiAccount;
  PLUVO_TRY(
      register_lease("pi-account", [account](const Context& ctx) { return account->Close(ctx); }));
  return Error();
}

pc::connectionstore::Adapter Module::ConnectionAdapter(
    const std::string& plugin_id, const pc::connectionstore::ConnectionManagement& declaration) {
  std::lock_guard lock(connection_mu_);
  if (auto it = connection_stores_.find(plugin_id); it != connection_stores_.end()) {
    return it->second;
  }
  pc::connectionstore::Adapter adapter;
  if (plugin_id == kComfyUIPluginID && declaration.store_id == kComfyUIStoreID && ComfyUI) {
    std::shared_ptr<pc::comfyui::ComfyUI> comfyui = ComfyUI;
    comfyui->SetManagedEndpoints(
        std::make_shared<ResourceEndpoint>(Manager, declaration.managed_resource_id));
    adapter.owner_id = plugin_id;
    adapter.store_id = declaration.store_id;
    adapter.resource_id = declaration.managed_resource_id;
    adapter.conflict = Sentinel("connection is busy");
    adapter.call = [comfyui](const Context& ctx, std::string_view operation,
                             const pc::connectionstore::ConnectionStoreRequest& request) {
      return comfyui->PluginStore(ctx, operation, request);
    };
    adapter.list =
        [comfyui](
            const Context& ctx) -> Result<std::vector<pc::connectionstore::StoredConnection>> {
      PLUVO_ASSIGN_OR_RETURN(pc::connectionstore::StoreResult out,
                             comfyui->PluginStore(ctx, "list", {}));
      auto* list = std::get_if<std::vector<pc::connectionstore::StoredConnection>>(&out);
      if (!list) return ErrInvalidConnectionSnapshot();
      return std::move(*list);
    };
    adapter.bind_guard = [comfyui](std::shared_ptr<pc::connectionstore::Guard> guard) {
      comfyui->SetComfyUIPluginConnections(std::move(guard));
    };
  } else {
    adapter = pc::connectionstore::Store::MakeAdapter(
        std::make_shared<pc::connectionstore::Store>(app_settings, plugin_id), declaration.store_id,
        declaration.managed_resource_id, Sentinel("connection is busy"));
  }
  connection_stores_.emplace(plugin_id, adapter);
  return adapter;
}

}  // namespace pluvo::app::runtimemodule
