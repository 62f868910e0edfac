// Module settings: the settings service, credentials, the runtime manager, sign-ins, model
// connections and the plug-in package manager. The settings service, the credentials and the
// package manager are assembled in this build; the package manager is closed with the
// application.
#include "packages/base/log.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/service/browserbookmark/service.h"
#include "services/server/internal/service/credentials/sealed_key_store.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/modelplugins/service.h"
#include "services/server/internal/service/settings/app_setting_store.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app {
namespace {

namespace mp = service::modelplugins;

// Until the generation host is assembled there is nothing to register a plug-in with or
// to retire it from: activation accepts the record and retirement is immediate.
Error AcceptActivation(const mp::Installation&) { return Error(); }
Result<bool> RetireAtOnce(const Context&, const mp::Installation&) { return true; }

}  // namespace

Error ApplicationAssembly::WireSettings(const Context&, const kernel::ModuleContext& module) {
  // The web target serves only the built-in plug-in and never reads the catalog.
  std::shared_ptr<mp::Service> plugins =
      mp::NewRegistry(workspace_paths.root, config.web_mode ? "" : config.model_plugin_catalog_url,
                      config.web_mode, {});
  PLUVO_TRY(OwnApplicationResource(module, "model-plugins",
                                   [plugins](const Context& ctx) { return plugins->Close(ctx); }));
  plugins->BindRetirement(RetireAtOnce);
  PLUVO_TRY(plugins->Bind(AcceptActivation));
  model_plugins = std::move(plugins);
  // Without the settings database nothing can be saved and no key is found.
  std::shared_ptr<service::settings::AppSettingStore> app_settings;
  if (settings_repos.app_settings) {
    app_settings = std::make_shared<
        service::settings::AppSettingStoreOver<repository::settings::AppSettingRepository>>(
        settings_repos.app_settings);
  }
  if (settings_repos.api_keys) {
    credentials = std::make_shared<service::credentials::Service>(
        std::make_shared<service::credentials::SealedKeyStore>(settings_repos.api_keys),
        app_settings);
  }
  settings_service = std::make_shared<service::settings::Settings>(credentials, app_settings);
  settings_service->SetQuorvelBaseURL(config.quorvel_base_url);
  PLUVO_TRY(WirePluginTools());
  // Without the settings database the repository is absent and the bookmark routes answer
  // that the service is unavailable, naming why the databases did not open.
  browser_bookmarks = std::make_shared<service::browserbookmark::Service>(
      service::browserbookmark::SettingsRepository(settings_repos.browser_bookmarks),
      [] { return platform::id::MustRandomID("bookmark"); }, database_err);
  return Error();
}

}  // namespace pluvo::app
