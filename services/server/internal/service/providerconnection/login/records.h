// What sign-ins answer and the errors every entry into them shares. A challenge tells the
// settings page what the user must do next; the account key stays on the host side.
//
//   PLUVO_ASSIGN_OR_RETURN(PluginLoginResult result, login->Begin(ctx, /*force=*/false));
//   if (result.challenge.status == kStatusPending) Show(result.challenge.verification_uri);
//   if (Is(err, ErrClosing())) { /* 503 */ }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/error.h"
#include "packages/base/json_record.h"

namespace pluvo::service::providerconnection::login {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusCompleted = "completed";

struct ProviderLoginChallenge {
  std::string status;  // "pending" or "completed"
  std::string verification_uri;
  std::string user_code;
  std::string device_code;
  std::string message;

  bool operator==(const ProviderLoginChallenge&) const = default;

  using C = ProviderLoginChallenge;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("status", &C::status),
                      json::Field("verificationUri", &C::verification_uri, json::kOmitEmpty),
                      json::Field("userCode", &C::user_code, json::kOmitEmpty),
                      json::Field("deviceCode", &C::device_code, json::kOmitEmpty),
                      json::Field("message", &C::message, json::kOmitEmpty));
};

struct PluginLoginResult {
  ProviderLoginChallenge challenge;
  std::string account_key;  // never answered to the web client
};

// "provider connections are closing or closed": every entry once closing has begun.
const Error& ErrClosing();
// "provider login challenge is required": a check without a device code.
const Error& ErrChallengeRequired();

// Shared by both CLI sign-ins.
// "登录操作已过期，请重新登录 / Sign-in expired; start again": an unknown or expired device code.
const Error& ErrLoginExpired();
// A forced sign-in while outstanding tasks need the account they were submitted with.
const Error& ErrSwitchBlocked();
// A sign-out while outstanding tasks need the account.
const Error& ErrSignOutBlocked();

// A sign-in that ended without signing in. Its text is the sign-in's own (the sentinel's),
// the cause stays reachable, and upstream tells whether the plug-in or its tool failed rather
// than the user's step (a refused or expired sign-in, another account).
struct SignInFailure {
  bool upstream = false;
};
[[nodiscard]] Error SignInFailed(const Error& sentinel, const Error& cause, bool upstream);
// The record of the outermost failed sign-in in err's chain, or nullptr.
[[nodiscard]] const SignInFailure* SignInFailureOf(const Error& err);

// The failure a plug-in or sign-in reported in words users may see, found through any
// wrapping: its message and whether it asks the user to sign in again.
struct ShownFailure {
  std::string message;
  bool authentication = false;
};
std::optional<ShownFailure> ShownFailureOf(const Error& err);

}  // namespace pluvo::service::providerconnection::login
