/*
 * Turns failure records into errors and back. ToError attaches the record as a payload, with its
 * own text as the message; As later finds it through the wrapping, and FailureFromError maps it to
 * the record the host shows.
 */
#include "packages/generationengine/failures.h"

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/generationengine/errors.h"

namespace pluvo::generationengine {
namespace {

// Returns the first argument trimmed, or the second trimmed if the first is blank. The result is a
// copy, so it may outlive both views.
std::string FirstNonBlank(std::string_view a, std::string_view b) {
  std::string_view trimmed = strings::TrimSpace(a);
  return std::string(trimmed.empty() ? strings::TrimSpace(b) : trimmed);
}

// Only an empty reason is replaced; an unknown one passes through as it is.
std::string ReasonOrDefault(const FailureReason& reason) {
  return reason.empty() ? std::string(kReasonProviderError) : reason;
}

}  // namespace

std::string HTTPError::Error() const {
  std::string name = provider.empty() ? "generation provider" : provider;
  if (!body.empty()) {
    return Sprintf("%s request failed with status %d: %s", name, status_code, body);
  }
  return Sprintf("%s request failed with status %d", name, status_code);
}

pluvo::Error ToError(const PublicError& failure) { return WithPayload(failure.Error(), failure); }

pluvo::Error ToError(const HTTPError& failure) { return WithPayload(failure.Error(), failure); }

std::optional<PublicError> PublicFailure(const pluvo::Error& err) {
  if (const PublicError* found = As<PublicError>(err)) return *found;
  return std::nullopt;
}

// The order of the checks decides when a chain holds several causes. Public words come first, then
// the HTTP record, so an HTTPError that wraps a deadline is reported as an HTTP failure and keeps
// its own retryable flag.
std::pair<ProviderFailure, bool> FailureFromError(const pluvo::Error& err) {
  if (!err) return {ProviderFailure{}, false};
  if (const PublicError* pub = As<PublicError>(err)) {
    return {ProviderFailure{
                .code = pub->code, .reason = ReasonOrDefault(pub->reason), .message = pub->message},
            true};
  }
  if (const HTTPError* http = As<HTTPError>(err)) {
    return {ProviderFailure{.provider = http->provider,
                            .code = FirstNonBlank(http->code, "provider_http_error"),
                            .reason = ReasonOrDefault(http->reason),
                            .message = FirstNonBlank(http->message, "Provider request failed."),
                            .detail = FirstNonBlank(http->body, http->Error()),
                            .retryable = http->retryable},
            true};
  }
  // A deadline is marked retryable, unlike the missing key below, which keeps the default false.
  if (Is(err, ErrDeadlineExceeded())) {
    return {ProviderFailure{.code = "timeout",
                            .reason = std::string(kReasonTimeout),
                            .message = "Provider request timed out.",
                            .detail = err.Message(),
                            .retryable = true},
            true};
  }
  if (Is(err, ErrAPIKeyRequired())) {
    return {ProviderFailure{.code = "authentication",
                            .reason = std::string(kReasonAuthentication),
                            .message = "Provider API key is not configured.",
                            .detail = err.Message()},
            true};
  }
  // Plain cancellation ends up here too.
  return {ProviderFailure{}, false};
}

}  // namespace pluvo::generationengine
