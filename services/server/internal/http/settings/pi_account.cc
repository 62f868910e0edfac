// The pi account handlers of the Settings group: thin adapters over the pi account manager.
#include "services/server/internal/http/settings/pi_account.h"

#include <string>
#include <tuple>

#include "packages/base/json.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/settings/settings.h"

namespace pluvo::http::settings {
namespace {

namespace piaccount = service::providerconnection::piaccount;

// The body of a login input request; kJsonFields ties the JSON key to the member for the decoder.
struct PiLoginInputRequest {
  std::string value;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("value", &PiLoginInputRequest::value));
};

// The common end of the handlers: a failed Result goes through the Settings error mapping, a good
// one becomes the data of the envelope. Checking ok() first is what makes *got valid.
template <typename T>
void AnswerPiAccount(httpserver::Request& req, httpserver::ResponseWriter& w,
                     const Result<T>& got) {
  if (!got.ok()) return WriteSettingsError(req, w, got.error());
  response::OK(req, w, *got);
}

}  // namespace

// False means that the error answer is already written, so the caller has to return at once; going
// on would use a null manager and answer twice.
bool Settings::PiAccountReady(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (pi_account_) return true;
  WriteSettingsError(req, w, piaccount::ErrUnavailable());
  return false;
}

void Settings::HandlePiAccount(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (!PiAccountReady(req, w)) return;
  AnswerPiAccount(req, w, pi_account_->Account(req.Context()));
}

void Settings::HandleDeletePiAccount(httpserver::Request& req,
                                     httpserver::ResponseWriter& w) const {
  if (!PiAccountReady(req, w)) return;
  AnswerPiAccount(req, w, pi_account_->Logout(req.Context()));
}

void Settings::HandlePostPiAccountLogin(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const {
  const std::string force = req.Query("forceBrowser");
  // An empty value counts as not given; "1" or "TRUE" gets the 400. This runs before the readiness
  // check, so a bad value is reported even when there is no manager.
  if (!force.empty() && force != "true" && force != "false") {
    return response::Error(req, w, 400, "forceBrowser must be true or false");
  }
  if (!PiAccountReady(req, w)) return;
  // Only "true" forces the browser; empty and "false" both give false.
  AnswerPiAccount(req, w,
                  pi_account_->BeginLogin(req.Context(), {.force_browser = force == "true"}));
}

void Settings::HandlePiAccountLogin(httpserver::Request& req,
                                    httpserver::ResponseWriter& w) const {
  if (!PiAccountReady(req, w)) return;
  // The id goes on as the route gives it; a login the manager refuses comes back as an error in
  // its Result.
  AnswerPiAccount(req, w, pi_account_->Login(req.Context(), req.Param("loginId")));
}

void Settings::HandleDeletePiAccountLogin(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const {
  if (!PiAccountReady(req, w)) return;
  AnswerPiAccount(req, w, pi_account_->CancelLogin(req.Context(), req.Param("loginId")));
}

void Settings::HandlePostPiAccountLoginInput(httpserver::Request& req,
                                             httpserver::ResponseWriter& w) const {
  if (!PiAccountReady(req, w)) return;
  // Decoded only once the manager is known to exist, so without one the caller hears of that and
  // not of a malformed body.
  Result<PiLoginInputRequest> body = request::DecodeJSON<PiLoginInputRequest>(req);
  // A decoding failure is the caller's mistake, so it is given a 400 directly and skips the
  // Settings error mapping used for manager errors.
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  AnswerPiAccount(req, w,
                  pi_account_->SubmitLoginInput(req.Context(), req.Param("loginId"), body->value));
}

}  // namespace pluvo::http::settings
