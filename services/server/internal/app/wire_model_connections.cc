// Part of module settings: the model connection profiles, their keys in the credential
// store, the plug-ins that declare profile rules, the agent's model snapshots in its
// private home, and the coding agent's account bridge.
#include "packages/providers/quorvel/models.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/runtime/agent_connections.h"
#include "services/server/internal/app/runtime/module.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/modelplugins/service.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::app {
namespace {

namespace models = service::providerconnection::models;

class CredentialKeys final : public models::KeyStore {
 public:
  explicit CredentialKeys(std::shared_ptr<service::credentials::Service> credentials)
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

// The agent declarations of the usable plug-ins, in the package manager's order; each
// declared connection is available while its plug-in is usable. Weak: the package manager's
// plug-in host holds this service (the compatible-text plug-in reads its profiles).
class PluginDeclarations final : public models::ProfileDeclarations {
 public:
  explicit PluginDeclarations(std::weak_ptr<service::modelplugins::Service> plugins)
      : plugins_(std::move(plugins)) {}
  std::vector<models::AgentDeclaration> AgentDeclarations() override {
    std::vector<models::AgentDeclaration> out;
    std::shared_ptr<service::modelplugins::Service> plugins = plugins_.lock();
    if (!plugins) return out;
    for (const service::modelplugins::Installation& installed : plugins->List()) {
      if (!installed.Usable() || !installed.manifest.contributions) continue;
      out.push_back({installed.manifest.id, installed.manifest.contributions->Clone()});
    }
    return out;
  }
  bool ConnectionAvailable(std::string_view) override { return true; }

 private:
  std::weak_ptr<service::modelplugins::Service> plugins_;
};

}  // namespace

Error ApplicationAssembly::WireModelConnectionProfiles() {
  models::ConnectionsOptions options{
      .quorvel_base_url = config.quorvel_base_url,
      .account_model_selector =
          [](std::string_view catalog, const modelplugins::pluginapi::AgentContribution& account) {
            return providers::quorvel::SelectAgentModels(catalog, &account);
          },
      .pi_home = pi_home};
  if (runtime_module) {
    options.app_settings = runtime_module->app_settings;
    options.quorvel_credentials = runtime_module->QuorvelCredentials;
  }
  // The connections plug-ins declare over provider settings, read afresh on every call.
  if (model_plugins && settings_service) {
    std::weak_ptr<service::modelplugins::Service> plugins = model_plugins;
    options.api_connections = runtime::ConfiguredAgentConnections(
        [plugins] {
          std::shared_ptr<service::modelplugins::Service> held = plugins.lock();
          return held ? held->List() : std::vector<service::modelplugins::Installation>{};
        },
        settings_service);
  }
  if (credentials) options.keys = std::make_shared<CredentialKeys>(credentials);
  if (model_plugins) options.declarations = std::make_shared<PluginDeclarations>(model_plugins);
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<models::Connections> made,
                         models::Connections::Create(std::move(options)));
  model_connection_profiles = std::move(made);
  return Error();
}

}  // namespace pluvo::app
