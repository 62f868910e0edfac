// ProviderCredentials: the handlers of the settings pages' provider credentials: API keys
// (list, save, clear), provider sign-ins (begin, check, sign out through the provider
// sign-in service) and the generation provider setup forms. Handlers decode, call one
// operation and answer through the envelope; service errors map to statuses in the
// settings error table (WriteSettingsError).
//
//   ProviderCredentials group(keys, signins, settings);
//   api.Get("/settings/api-keys", [group](auto& req, auto& w) { group.HandleAPIKeys(req, w); });
#pragma once

#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/credentials/records.h"
#include "services/server/internal/service/providerconnection/login/service.h"
#include "services/server/internal/service/settings/records.h"

namespace pluvo::http::settings {

// The credential service as the API key pages use it.
class APIKeyCredentials {
 public:
  virtual ~APIKeyCredentials() = default;
  virtual Result<service::credentials::APIKeyList> ListAPIKeys(const Context& ctx) = 0;
  virtual Result<service::credentials::APIKeyList> SetAPIKey(const Context& ctx,
                                                             const std::string& provider_id,
                                                             const std::string& api_key) = 0;
};

// The provider sign-in service as the API key pages use it.
class ProviderSignIns {
 public:
  virtual ~ProviderSignIns() = default;
  virtual Result<service::providerconnection::login::APIKeyLoginResult> BeginProviderLogin(
      const Context& ctx, const std::string& provider_id, bool force) = 0;
  virtual Result<service::credentials::APIKeyList> ClearAPIKey(const Context& ctx,
                                                               const std::string& provider_id) = 0;
  virtual Result<service::providerconnection::login::APIKeyLoginResult> CompleteProviderLogin(
      const Context& ctx, const std::string& provider_id, const std::string& device_code) = 0;
};

// The settings service's generation provider setups.
class GenerationProviderSetups {
 public:
  virtual ~GenerationProviderSetups() = default;
  virtual Result<service::settings::GenerationProviderSettingsList> ListGenerationProviderSettings(
      const Context& ctx) = 0;
  virtual Result<service::settings::GenerationProviderSettings> UpdateGenerationProviderSettings(
      const Context& ctx, const std::string& provider_id,
      const service::settings::GenerationProviderSettingsUpdate& update) = 0;
};

class ProviderCredentials {
 public:
  // Any of them may be absent: its routes then answer 500 "internal error".
  ProviderCredentials(std::shared_ptr<APIKeyCredentials> credentials,
                      std::shared_ptr<ProviderSignIns> connections,
                      std::shared_ptr<GenerationProviderSetups> setups)
      : credentials_(std::move(credentials)),
        connections_(std::move(connections)),
        setups_(std::move(setups)) {}

  void HandleAPIKeys(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePutAPIKey(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDeleteAPIKey(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePostProviderLogin(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePostProviderLoginCheck(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGenerationProviderSettings(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const;
  void HandlePutGenerationProviderSettings(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<APIKeyCredentials> credentials_;
  std::shared_ptr<ProviderSignIns> connections_;
  std::shared_ptr<GenerationProviderSetups> setups_;
};

}  // namespace pluvo::http::settings
