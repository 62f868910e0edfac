// Module plugins: the generation module opens its artifact store and the plug-in host with
// the built-in and installed plug-ins over the workspace database, and generation learns the
// workspace's documents. The settings service, built earlier, lists model platforms, setup
// forms and credential groups from the generation catalog from here on, and saved custom
// profiles and credential changes make the catalog load again. A host that cannot open
// leaves generation unavailable with that error; the rest of the studio still starts.
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "packages/base/log.h"
#include "packages/base/thread_start.h"
#include "packages/providers/quorvel/plugin.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/assets/module.h"
#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/app/generationwiring/module/settings_adapters.h"
#include "services/server/internal/app/generationwiring/plugins/signin_adapters.h"
#include "services/server/internal/app/generationwiring/plugins/store_adapters.h"
#include "services/server/internal/app/instance_task_leases.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/plugins_module.h"
#include "services/server/internal/app/runtimemodule/module.h"
#include "services/server/internal/repository/generationplugins/store.h"
#include "services/server/internal/service/agentapp/shared_run_leases.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/generation/catalog/configuration.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/results/artifact_mirror.h"
#include "services/server/internal/service/pluginstore/service.h"
#include "services/server/internal/service/providerconnection/compatibletext/plugin.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/settings/generation_sources.h"
#include "services/server/internal/service/settings/settings.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app {
namespace {

// The documents count a section's generated assets from the generation tasks.
class TaskAssetCounter final : public service::documents::GeneratedAssetCounter {
 public:
  explicit TaskAssetCounter(std::shared_ptr<service::generation::tasks::Service> tasks)
      : tasks_(std::move(tasks)) {}
  Result<std::vector<service::documents::GeneratedAssetCount>> CountGeneratedAssetsBySection(
      const Context&, std::string_view project_id, std::string_view asset_kind) const override {
    PLUVO_ASSIGN_OR_RETURN(auto rows,
                           tasks_->CountGeneratedAssetsBySection(project_id, asset_kind));
    std::vector<service::documents::GeneratedAssetCount> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
      out.push_back({.document_id = std::move(row.document_id),
                     .section_id = std::move(row.section_id),
                     .count = row.count});
    }
    return out;
  }

 private:
  std::shared_ptr<service::generation::tasks::Service> tasks_;
};

// Every credential write (a saved key, a plug-in or online sign-in, a sign-out) makes the
// catalog load again at once: a source that failed for want of the credential comes back
// without waiting for its next due load or a refresh from the client.
class CredentialChangeRefresh {
 public:
  CredentialChangeRefresh(service::credentials::Service& credentials,
                          std::function<void()> changed) {
    auto [channel, cancel] = credentials.SubscribeChanges();
    cancel_ = std::move(cancel);
    Result<std::thread> started =
        StartThread<std::thread>([channel = std::move(channel), changed = std::move(changed)] {
          while (channel->Receive(Context::Background())) changed();
        });
    if (!started.ok()) {
      // The catalog still loads when due or when a client asks.
      Log().Error("credential change refresh could not start", {{"error", started.error()}});
      return;
    }
    thread_ = std::move(*started);
  }
  ~CredentialChangeRefresh() { Stop(); }
  CredentialChangeRefresh(const CredentialChangeRefresh&) = delete;
  CredentialChangeRefresh& operator=(const CredentialChangeRefresh&) = delete;

  void Stop() {
    std::call_once(stopped_, [this] {
      cancel_();
      if (thread_.joinable()) thread_.join();
    });
  }

 private:
  std::function<void()> cancel_;
  std::thread thread_;
  std::once_flag stopped_;
};

// The generation service's catalog upkeep, for hooks held by services that outlive it.
std::function<void()> ModelConfigurationChangedOf(
    std::weak_ptr<service::generation::core::GenerationService> weak) {
  return [weak] {
    if (std::shared_ptr<service::generation::core::GenerationService> held = weak.lock()) {
      held->Catalog().ModelConfigurationChanged();
    }
  };
}

// The settings service lists model platforms, provider setups and credential groups from
// the generation catalog as it is now.
void WireSettingsSources(service::settings::Settings& settings,
                         std::weak_ptr<service::generation::core::GenerationService> weak) {
  namespace settings_ns = service::settings;
  settings.SetGenerationCatalogSource([weak]() -> settings_ns::ModelCatalog {
    std::shared_ptr<service::generation::core::GenerationService> held = weak.lock();
    if (!held) return {};
    return settings_ns::CatalogOf(held->Catalog().GenerationCatalogSnapshot());
  });
  settings.SetGenerationCredentialSource([weak]() -> std::vector<settings_ns::ProviderCredentials> {
    std::shared_ptr<service::generation::core::GenerationService> held = weak.lock();
    if (!held) return {};
    return held->Catalog().GenerationCredentialSnapshot();
  });
  settings.SetGenerationSetupSource([weak]() -> std::vector<settings_ns::ProviderSetup> {
    std::shared_ptr<service::generation::core::GenerationService> held = weak.lock();
    if (!held) return {};
    return held->Catalog().GenerationSetupSnapshot();
  });
}

// What the plug-in host reaches through the runtime: project bindings, connection stores,
// remote sessions and the runtime's own use.
void WireRuntimeReach(generationwiring::plugins::Dependencies& deps,
                      const std::shared_ptr<runtimemodule::Module>& runtime_module,
                      const std::shared_ptr<sqldb::Handle>& workspace_db) {
  // CLI plug-ins keep project bindings in the app settings and remote sessions in the
  // workspace; plug-ins with a connection store get it from the runtime module.
  if (runtime_module) {
    deps.project_settings =
        generationwiring::plugins::ProjectStoresOver(runtime_module->app_settings);
    // The user's queue limits are an app setting too; without the store they could not be set.
    deps.queue_settings = runtime_module->app_settings;
    std::weak_ptr<runtimemodule::Module> held = runtime_module;
    deps.connection_adapter = generationwiring::plugins::ConnectionAdaptersOver(
        [held](
            const std::string& plugin_id,
            const service::providerconnection::connectionstore::ConnectionManagement& declaration) {
          std::shared_ptr<runtimemodule::Module> module = held.lock();
          if (!module) return service::providerconnection::connectionstore::Adapter{};
          return module->ConnectionAdapter(plugin_id, declaration);
        });
  }
  if (workspace_db) {
    deps.session_store = generationwiring::plugins::ProjectSessionsOver(workspace_db);
  }
  std::shared_ptr<service::runtimemanager::Manager> runtime_manager =
      runtime_module ? runtime_module->Manager : nullptr;
  if (runtime_manager) {
    // Weak: the plug-in host must not keep the runtime manager alive.
    std::weak_ptr<service::runtimemanager::Manager> weak_manager = runtime_manager;
    deps.use_runtime =
        [weak_manager](const Context& ctx) -> Result<generationengine::pluginrpc::ConnectionLease> {
      std::shared_ptr<service::runtimemanager::Manager> manager = weak_manager.lock();
      if (!manager) return Error("runtime is unavailable");
      PLUVO_ASSIGN_OR_RETURN(service::runtimemanager::access::RuntimeUse use,
                             manager->BeginRuntimeUse(ctx));
      return generationengine::pluginrpc::ConnectionLease{.ctx = std::move(use.ctx),
                                                          .release = std::move(use.release)};
    };
  }
}

}  // namespace

Error ApplicationAssembly::WireGenerationHost(const Context&, const kernel::ModuleContext& module) {
  namespace gm = generationwiring::module;
  std::shared_ptr<gm::Module> generation = generation_module;
  if (!generation) return Error();
  const runtimemodule::Module* rt = runtime_module.get();
  std::shared_ptr<service::credentials::Service> credentials = rt ? rt->Credentials : nullptr;
  std::shared_ptr<service::settings::Settings> settings_service = rt ? rt->Settings : nullptr;
  std::shared_ptr<service::providerconnection::models::Connections> model_connection_profiles =
      rt ? rt->Models : nullptr;
  std::shared_ptr<service::providerconnection::login::Service> provider_connections =
      rt ? rt->Connections : nullptr;
  gm::HostOptions options{.workspace_dir = workspace_paths.root};
  // The web target serves only the online provider.
  options.providers.quorvel_only = config.web_mode;
  options.providers.installed = plugins ? plugins->packages.get() : nullptr;
  options.providers.quorvel.config.base_url = config.quorvel_base_url;
  options.providers.quorvel.config.remote_catalog_enabled = config.quorvel_remote_catalog;
  options.providers.quorvel.factory =
      [](const generationwiring::plugins::OnlineProviderConfig& online) {
        return providers::quorvel::Plugin(online);
      };
  gm::HostDependencies deps{
      .db = databases ? databases->workspace_db : nullptr,
      .settings_err = settings_repos.db ? Error() : Error("settings database is unavailable"),
      .workspace_err = database_err};
  // Any instance of the web target may archive what another downloaded.
  if (config.web_mode && asset_assembly && asset_assembly->storage) {
    deps.artifact_mirror = std::make_shared<service::generation::results::BucketArtifactMirror>(
        asset_assembly->storage);
  }
  deps.providers.setups = gm::NewProviderSetups(settings_service);
  if (std::shared_ptr<service::agentapp::SharedRunLeases> leases = InstanceLeases()) {
    deps.providers.task_leases = std::make_shared<InstanceTaskLeases>(std::move(leases));
  }
  deps.providers.policy = gm::NewProviderPolicy(settings_service);
  if (credentials) {
    deps.providers.credentials = gm::NewHostCredentials(
        std::make_shared<
            service::generation::catalog::CredentialReaderOver<service::credentials::Service>>(
            credentials));
  }
  // The custom model connection profiles become text routes of the plug-ins whose text
  // contribution names the compatible-text service.
  if (model_connection_profiles) {
    namespace compatibletext = service::providerconnection::compatibletext;
    deps.providers.hosted_factories[compatibletext::kCompatibleTextService] =
        [profiles = model_connection_profiles](
            const modelplugins::pluginapi::GenerationContribution& contribution) {
          return compatibletext::CompatibleTextPlugin(profiles, contribution);
        };
  }
  // CLI plug-ins sign in through the provider sign-in registry, which owns their sign-ins.
  if (provider_connections) {
    deps.providers.logins = generationwiring::plugins::LoginRegistryOver(provider_connections);
    deps.providers.login_factories = {{generationwiring::plugins::kDeviceLoginService,
                                       generationwiring::plugins::DeviceLoginFactory()},
                                      {generationwiring::plugins::kInteractiveLoginService,
                                       generationwiring::plugins::InteractiveLoginFactory()}};
    deps.providers.account = generationwiring::plugins::AccountsOver(credentials);
  }
  WireRuntimeReach(deps.providers, runtime_module, databases ? databases->workspace_db : nullptr);
  std::shared_ptr<CredentialChangeRefresh> refresh;
  std::weak_ptr<service::generation::core::GenerationService> service = generation->Service;
  if (credentials && generation->Service) {
    refresh = std::make_shared<CredentialChangeRefresh>(*credentials,
                                                        ModelConfigurationChangedOf(service));
  }
  // Closed before the package manager, which the runtime's plug-ins lease from; the
  // credential changes stop asking for catalog loads first.
  PLUVO_TRY(OwnApplicationResource(module, "generation-plugins",
                                   [generation, refresh](const Context& ctx) {
                                     if (refresh) refresh->Stop();
                                     return generation->Close(ctx);
                                   }));
  Error unavailable = generation->OpenHost(std::move(options), std::move(deps));
  if (generation->Service) {
    // A saved custom profile changes the compatible-text routes.
    if (model_connection_profiles) {
      model_connection_profiles->SetProfilesChanged(ModelConfigurationChangedOf(service));
    }
    if (settings_service) WireSettingsSources(*settings_service, service);
  }
  WireGenerationDocuments();
  if (Is(unavailable, repository::generationplugins::ErrExecutionsOwnedElsewhere())) {
    // Another process (the studio serving this workspace) holds them: said once here, so a
    // user of this process knows why every plug-in generation will be refused.
    Log().Error(
        "generation plugins unavailable: the studio serving this workspace owns its plug-in "
        "executions; generate there, or stop it first",
        {{"error", unavailable}});
  } else if (unavailable) {
    Log().Error("generation plugins unavailable; workspace remains available",
                {{"error", unavailable}});
  }
  return Error();
}

void ApplicationAssembly::WireGenerationDocuments() {
  std::shared_ptr<service::documents::Service> documents =
      workspace_state ? workspace_state->Documents() : nullptr;
  if (!generation_module || !generation_module->Service || !documents) return;
  // A project whose documents cannot take generated work refuses generation into it.
  generation_module->Service->SetProjectWriteGuard(
      service::generation::core::DocumentProjectWriteGuard(documents));
  if (generation_module->Tasks) {
    documents->SetGeneratedAssetCounter(
        std::make_shared<TaskAssetCounter>(generation_module->Tasks));
  }
}

}  // namespace pluvo::app
