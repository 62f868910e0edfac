// Failures a provider reports in words the user may see, and the mapping from any error to
// the failure record the host shows.
//
//   return generationengine::ToError(
//       generationengine::HTTPError{.provider = "Vendor", .status_code = 429});
//   auto [failure, recognised] = generationengine::FailureFromError(err);
//   if (!recognised) failure.message = "生成失败";   // the caller's generic wording
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/generationengine/vocabulary.h"

namespace pluvo::generationengine {

// A failure whose words may be shown to the user as they are. Its error text is the message.
struct PublicError {
  std::string code;
  std::string message;
  FailureReason reason;

  std::string Error() const { return message; }
  bool operator==(const PublicError&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("code", &PublicError::code), json::Field("message", &PublicError::message),
      json::Field("reason", &PublicError::reason, json::kOmitEmpty));
};

// A provider's HTTP call that came back with a failure status.
struct HTTPError {
  std::string provider;  // display name
  int status_code = 0;
  std::string body;  // possibly cut by the provider
  std::string code;
  FailureReason reason;
  std::string message;  // user-facing words
  bool retryable = false;

  // "<provider> request failed with status <code>[: <body>]".
  std::string Error() const;
};

// What FailureFromError derives.
struct ProviderFailure {
  std::string provider;
  std::string code;
  FailureReason reason;
  std::string message;
  std::string detail;
  bool retryable = false;

  bool operator==(const ProviderFailure&) const = default;
};

// The reasons the host interprets; any other or empty reason counts as kReasonProviderError.
inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonRateLimited = "rate_limited";
inline constexpr std::string_view kReasonAuthentication = "authentication";
inline constexpr std::string_view kReasonPolicyViolation = "policy_violation";
inline constexpr std::string_view kReasonInvalidParameter = "invalid_parameter";
inline constexpr std::string_view kReasonProviderError = "provider_error";

// Errors carrying the records, found again by PublicFailure and FailureFromError through
// any wrapping. The causes, when given, stay testable with Is.
pluvo::Error ToError(const PublicError& failure);
pluvo::Error ToError(const HTTPError& failure);

// The first PublicError in err's wrap chain, as a copy.
std::optional<PublicError> PublicFailure(const pluvo::Error& err);

// The user-facing failure of err and whether it was recognised; an unrecognised error
// (plain cancellation included) gives an empty record.
std::pair<ProviderFailure, bool> FailureFromError(const pluvo::Error& err);

}  // namespace pluvo::generationengine
