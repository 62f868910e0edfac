/*
 * Turns HTTP requests for API keys, provider sign-ins and generation provider setups into single
 * calls on three services, any of which may be missing. A handler with a body decodes it first,
 * then checks that its service is there, then makes the call, so a bad body is refused as such
 * even when the service is absent. AnswerWith ends nearly every path: a value goes out in the
 * success envelope, an error through the shared settings error mapping. The key listing stands
 * apart and reports each failure as a plain 500. Handlers keep nothing between requests;
 * validation beyond the body's shape belongs to the services.
 */
#include "services/server/internal/http/settings/provider_credentials.h"

#include <tuple>

#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/credentials/errors.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/settings/errors.h"

namespace pluvo::http::settings {
namespace {

namespace ss = service::settings;
namespace sc = service::credentials;
namespace login = service::providerconnection::login;
namespace rm = service::runtimemanager;

struct APIKeyUpdateRequest {
  std::string api_key;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("apiKey", &APIKeyUpdateRequest::api_key));
};

struct ProviderLoginStartRequest {
  // The value used when the request has no body.
  bool force = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("force", &ProviderLoginStartRequest::force));
};

struct ProviderLoginCheckRequest {
  std::string device_code;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deviceCode", &ProviderLoginCheckRequest::device_code));
};

const Error& ErrUnassembled() {
  // Created once and kept for the life of the program, so returning a reference is sound. Its kind
  // marks it as unavailable and not as a fault in the request.
  static const Error err =
      Sentinel("provider credential service is not assembled", ErrorKind::kUnavailable);
  return err;
}

template <typename T>
void AnswerWith(httpserver::Request& req, httpserver::ResponseWriter& w, const Result<T>& result) {
  // The return matters: reading *result is valid only when the result holds a value.
  if (!result.ok()) return WriteSettingsError(req, w, result.error());
  response::OK(req, w, *result);
}

}  // namespace

void ProviderCredentials::HandleAPIKeys(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const {
  // A missing service becomes an error result, so it ends in the same 500 as a failed listing.
  Result<sc::APIKeyList> list = credentials_ ? credentials_->ListAPIKeys(req.Context())
                                             : Result<sc::APIKeyList>(ErrUnassembled());
  // Does not go through WriteSettingsError, so even an error that other routes answer with 404
  // shows here as the general internal error.
  if (!list.ok()) return response::Fail(req, w, 500, response::kInternalErrorMessage, list.error());
  response::OK(req, w, *list);
}

void ProviderCredentials::HandlePutAPIKey(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const {
  Result<APIKeyUpdateRequest> body = request::DecodeJSON<APIKeyUpdateRequest>(req);
  // The decoder's own text goes to the client, for example "invalid json body: ..." for an unknown
  // field.
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (!credentials_) return WriteSettingsError(req, w, ErrUnassembled());
  // The key is passed on as received. The service decides whether it is acceptable and returns the
  // key list, which becomes the answer.
  AnswerWith(req, w, credentials_->SetAPIKey(req.Context(), req.Param("provider"), body->api_key));
}

void ProviderCredentials::HandleDeleteAPIKey(httpserver::Request& req,
                                             httpserver::ResponseWriter& w) const {
  // Clearing goes through the sign-in service and not through credentials_, so this route depends
  // on connections_ although saving a key does not.
  if (!connections_) return WriteSettingsError(req, w, ErrUnassembled());
  AnswerWith(req, w, connections_->ClearAPIKey(req.Context(), req.Param("provider")));
}

void ProviderCredentials::HandlePostProviderLogin(httpserver::Request& req,
                                                  httpserver::ResponseWriter& w) const {
  // The body may be absent, which means force is false. One that is present is still decoded, and
  // a failure answers 400.
  Result<ProviderLoginStartRequest> body =
      request::DecodeOptionalJSON<ProviderLoginStartRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (!connections_) return WriteSettingsError(req, w, ErrUnassembled());
  AnswerWith(req, w,
             connections_->BeginProviderLogin(req.Context(), req.Param("provider"), body->force));
}

void ProviderCredentials::HandlePostProviderLoginCheck(httpserver::Request& req,
                                                       httpserver::ResponseWriter& w) const {
  Result<ProviderLoginCheckRequest> body = request::DecodeJSON<ProviderLoginCheckRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (!connections_) return WriteSettingsError(req, w, ErrUnassembled());
  // The device code is handed over untouched, spaces included; trimming it is the service's work.
  AnswerWith(
      req, w,
      connections_->CompleteProviderLogin(req.Context(), req.Param("provider"), body->device_code));
}

void ProviderCredentials::HandleGenerationProviderSettings(httpserver::Request& req,
                                                           httpserver::ResponseWriter& w) const {
  if (!setups_) return WriteSettingsError(req, w, ErrUnassembled());
  AnswerWith(req, w, setups_->ListGenerationProviderSettings(req.Context()));
}

void ProviderCredentials::HandlePutGenerationProviderSettings(httpserver::Request& req,
                                                              httpserver::ResponseWriter& w) const {
  // The form's page shows one message for any body it cannot read.
  Result<ss::GenerationProviderSettingsUpdate> body =
      request::DecodeJSON<ss::GenerationProviderSettingsUpdate>(req);
  // The decoder's error is dropped for the fixed setup error, so the client does not learn which
  // field was wrong.
  if (!body.ok()) return WriteSettingsError(req, w, ss::ErrGenerationSetupInvalid);
  if (!setups_) return WriteSettingsError(req, w, ErrUnassembled());
  AnswerWith(
      req, w,
      setups_->UpdateGenerationProviderSettings(req.Context(), req.Param("provider"), *body));
}

}  // namespace pluvo::http::settings
