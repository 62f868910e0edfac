// The provider API key, sign-in and generation provider setup routes of the settings area.
#include "services/server/internal/http/settings/provider_credentials.h"

#include <memory>
#include <utility>

#include "services/server/internal/app/features/settings/module.h"
#include "services/server/internal/http/settings/routes.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/providerconnection/login/service.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app::settingsmodule {
namespace {

namespace hs = http::settings;
namespace login = service::providerconnection::login;
using service::credentials::APIKeyList;

class CredentialsOver final : public hs::APIKeyCredentials {
 public:
  explicit CredentialsOver(std::shared_ptr<service::credentials::Service> service)
      : service_(std::move(service)) {}
  Result<APIKeyList> ListAPIKeys(const Context& ctx) override { return service_->ListAPIKeys(ctx); }
  Result<APIKeyList> SetAPIKey(const Context& ctx, const std::string& provider_id,
                               const std::string& api_key) override {
    return service_->SetAPIKey(ctx, provider_id, api_key);
  }

 private:
  std::shared_ptr<service::credentials::Service> service_;
};

class SignInsOver final : public hs::ProviderSignIns {
 public:
  explicit SignInsOver(std::shared_ptr<login::Service> service) : service_(std::move(service)) {}
  Result<login::APIKeyLoginResult> BeginProviderLogin(const Context& ctx,
                                                      const std::string& provider_id,
                                                      bool force) override {
    return service_->BeginProviderLogin(ctx, provider_id, force);
  }
  Result<APIKeyList> ClearAPIKey(const Context& ctx, const std::string& provider_id) override {
    return service_->ClearAPIKey(ctx, provider_id);
  }
  Result<login::APIKeyLoginResult> CompleteProviderLogin(const Context& ctx,
                                                         const std::string& provider_id,
                                                         const std::string& code) override {
    return service_->CompleteProviderLogin(ctx, provider_id, code);
  }

 private:
  std::shared_ptr<login::Service> service_;
};

class SetupsOver final : public hs::GenerationProviderSetups {
 public:
  explicit SetupsOver(std::shared_ptr<service::settings::Settings> settings)
      : settings_(std::move(settings)) {}
  Result<service::settings::GenerationProviderSettingsList> ListGenerationProviderSettings(
      const Context& ctx) override {
    return settings_->ListGenerationProviderSettings(ctx);
  }
  Result<service::settings::GenerationProviderSettings> UpdateGenerationProviderSettings(
      const Context& ctx, const std::string& provider_id,
      const service::settings::GenerationProviderSettingsUpdate& update) override {
    return settings_->UpdateGenerationProviderSettings(ctx, provider_id, update);
  }

 private:
  std::shared_ptr<service::settings::Settings> settings_;
};

}  // namespace

http::router::AreaBuilder ProviderCredentialsRoutes(
    std::shared_ptr<service::credentials::Service> credentials,
    std::shared_ptr<login::Service> connections,
    std::shared_ptr<service::settings::Settings> settings) {
  return [credentials, connections, settings](http::router::Handlers& handlers) {
    // Filled without the services too: the routes then answer "internal error" rather than no
    // route.
    handlers.feature_routes.push_back(hs::Routes(hs::ProviderCredentials(
        credentials ? std::make_shared<CredentialsOver>(credentials) : nullptr,
        connections ? std::make_shared<SignInsOver>(connections) : nullptr,
        settings ? std::make_shared<SetupsOver>(settings) : nullptr)));
  };
}

}  // namespace pluvo::app::settingsmodule
