#include "services/server/internal/http/settings/provider_credentials.h"

#include <tuple>

#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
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
  static const Error err =
      Sentinel("provider credential service is not assembled", ErrorKind::kUnavailable);
  return err;
}

template <typename T>
void AnswerWith(httpserver::Request& req, httpserver::ResponseWriter& w, const Result<T>& result) {
  if (!result.ok()) return WriteProviderCredentialError(req, w, result.error());
  response::OK(req, w, *result);
}

}  // namespace

void WriteProviderCredentialError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                  const Error& err) {
  struct Row {
    std::vector<Error> errors;
    int status;
  };
  // In this order; the first match answers with the error's own text (hidden from 500 on).
  const Row rows[] = {
      {{ss::ErrGenerationSetupNotFound}, 404},
      {{ss::ErrGenerationSetupInvalid}, 400},
      {{ss::ErrGenerationSetupConflict, ss::ErrGenerationSetupBusy}, 409},
      {{ss::ErrGenerationSetupUnavailable}, 503},
      {{sc::ErrProviderNotFound}, 404},
      {{sc::ErrAPIKeyRequired, sc::ErrSignInOnly}, 400},
      {{login::ErrClosing()}, 503},
      {{login::ErrChallengeRequired()}, 400},
      {{ss::ErrAppSettingStoreUnavailable, rm::kErrStoreUnavailable}, 503},
      {{rm::access::kErrInvalid}, 400},
      {{rm::kErrCannotChange}, 409},
  };
  for (const Row& row : rows) {
    for (const Error& target : row.errors) {
      if (Is(err, target)) return response::ErrorFromStatus(req, w, row.status, err);
    }
  }
  if (Is(err, rm::kErrBusy)) {
    w.Header().Set("Retry-After", "1");
    return response::ErrorWithReason(req, w, 503, "", {},
                                     "Runtime 正在处理其他本地生成操作，请稍后重试");
  }
  if (Is(err, rm::access::kErrUnavailable) || Is(err, rm::access::kErrRequestFailed)) {
    return response::ErrorWithReason(req, w, 503, "", {}, err.Message());
  }
  if (std::optional<login::ShownFailure> shown = login::ShownFailureOf(err)) {
    return response::ErrorWithReason(req, w, shown->authentication ? 400 : 503, "", {},
                                     shown->message);
  }
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

void ProviderCredentials::HandleAPIKeys(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const {
  Result<sc::APIKeyList> list = credentials_ ? credentials_->ListAPIKeys(req.Context())
                                             : Result<sc::APIKeyList>(ErrUnassembled());
  if (!list.ok()) return response::Fail(req, w, 500, response::kInternalErrorMessage, list.error());
  response::OK(req, w, *list);
}

void ProviderCredentials::HandlePutAPIKey(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const {
  Result<APIKeyUpdateRequest> body = request::DecodeJSON<APIKeyUpdateRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (!credentials_) return WriteProviderCredentialError(req, w, ErrUnassembled());
  AnswerWith(req, w, credentials_->SetAPIKey(req.Context(), req.Param("provider"), body->api_key));
}

void ProviderCredentials::HandleDeleteAPIKey(httpserver::Request& req,
                                             httpserver::ResponseWriter& w) const {
  if (!connections_) return WriteProviderCredentialError(req, w, ErrUnassembled());
  AnswerWith(req, w, connections_->ClearAPIKey(req.Context(), req.Param("provider")));
}

void ProviderCredentials::HandlePostProviderLogin(httpserver::Request& req,
                                                  httpserver::ResponseWriter& w) const {
  Result<ProviderLoginStartRequest> body =
      request::DecodeOptionalJSON<ProviderLoginStartRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (!connections_) return WriteProviderCredentialError(req, w, ErrUnassembled());
  AnswerWith(req, w,
         connections_->BeginProviderLogin(req.Context(), req.Param("provider"), body->force));
}

void ProviderCredentials::HandlePostProviderLoginCheck(httpserver::Request& req,
                                                       httpserver::ResponseWriter& w) const {
  Result<ProviderLoginCheckRequest> body = request::DecodeJSON<ProviderLoginCheckRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (!connections_) return WriteProviderCredentialError(req, w, ErrUnassembled());
  AnswerWith(
      req, w,
      connections_->CompleteProviderLogin(req.Context(), req.Param("provider"), body->device_code));
}

void ProviderCredentials::HandleGenerationProviderSettings(httpserver::Request& req,
                                                           httpserver::ResponseWriter& w) const {
  if (!setups_) return WriteProviderCredentialError(req, w, ErrUnassembled());
  AnswerWith(req, w, setups_->ListGenerationProviderSettings(req.Context()));
}

void ProviderCredentials::HandlePutGenerationProviderSettings(httpserver::Request& req,
                                                              httpserver::ResponseWriter& w) const {
  // The form's page shows one message for any body it cannot read.
  Result<ss::GenerationProviderSettingsUpdate> body =
      request::DecodeJSON<ss::GenerationProviderSettingsUpdate>(req);
  if (!body.ok()) return WriteProviderCredentialError(req, w, ss::ErrGenerationSetupInvalid);
  if (!setups_) return WriteProviderCredentialError(req, w, ErrUnassembled());
  AnswerWith(req, w,
         setups_->UpdateGenerationProviderSettings(req.Context(), req.Param("provider"), *body));
}

}  // namespace pluvo::http::settings
