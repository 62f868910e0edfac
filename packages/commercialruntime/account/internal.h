// What the account's source files share: the stored session record, a sign-in attempt, the
// remote error and the decoding of the service's data.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/json.h"
#include "packages/base/json_record.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "packages/commercialruntime/account/account.h"
#include "packages/commercialruntime/account/callback_server.h"

namespace pluvo::commercialruntime::account {

// The session as stored under kSessionKey: the Session keys at the top level, then the
// tokens.
struct Service::StoredSession {
  std::string session_key;
  std::string expires_at;
  User user;
  std::string access_token;
  std::string refresh_token;
  std::string refresh_expires_at;
  std::string token_type;

  using S = StoredSession;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionKey", &S::session_key, json::kOmitEmpty),
      json::Field("expiresAt", &S::expires_at), json::Field("user", &S::user),
      json::Field("accessToken", &S::access_token), json::Field("refreshToken", &S::refresh_token),
      json::Field("refreshExpiresAt", &S::refresh_expires_at),
      json::Field("tokenType", &S::token_type));

  Session Public() const {
    return Session{.session_key = session_key, .expires_at = expires_at, .user = user};
  }
};

struct Service::Attempt {
  LoginAttempt record;
  Time expires;
  std::string state;
  std::string verifier;
  std::shared_ptr<internal::CallbackServer> server;
};

namespace internal {

// The tokens present, the user named, "Bearer" exactly and both times readable.
bool ValidStoredSession(const Service::StoredSession& session);

Error NewRemoteError(std::string message, int status);

// Sends request and keeps at most limit bytes of the body.
Result<httpclient::Response> SendLimited(const httpclient::Client& client, const Context& ctx,
                                         httpclient::Request request, int64_t limit);

// The business service's answer envelope.
struct Envelope {
  json::Raw code;
  json::Raw data;
  std::optional<std::string> message;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("code", &Envelope::code), json::Field("data", &Envelope::data),
                      json::Field("message", &Envelope::message));
};
inline bool DecodeEnvelope(std::string_view body, Envelope* out) {
  return !json::Unmarshal(body, out, {.allow_unknown_fields = true});
}
// A success code ("0" as a number or a text) with data.
inline bool Succeeded(const Envelope& e) {
  std::string_view code = strings::TrimSpace(e.code.text());
  return (code == "0" || code == "\"0\"") && !e.data.empty();
}

// Decodes the service's data into out; extra keys are allowed, a mismatch is
// "Quorvel 返回的数据格式无效".
template <typename T>
Error DecodeData(std::string_view data, T* out) {
  if (json::Unmarshal(data, out, {.allow_unknown_fields = true})) {
    return Error("Quorvel 返回的数据格式无效");
  }
  return Error();
}

}  // namespace internal
}  // namespace pluvo::commercialruntime::account
