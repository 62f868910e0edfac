// The three JSON body decoders. They share one strict policy: a key that matches no
// declared field of the record in any letter case is refused, and every fault reads
// "invalid json body: " and the reader's description. They return the error for the
// handler to answer (as a rule 400 through response::ErrorFromStatus).
//
//   Result<CreateBody> body = request::DecodeJSON<CreateBody>(req);
//   if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
#pragma once

#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"

namespace pluvo::http::request {

namespace internal {
// The body, within the route's limit; a read failure is already an "invalid json body".
Result<std::string_view> BodyText(httpserver::Request& req);
}  // namespace internal

// The record decoded from the first JSON value of the body; what follows is not read.
template <typename T>
[[nodiscard]] Result<T> DecodeJSON(httpserver::Request& req) {
  PLUVO_ASSIGN_OR_RETURN(std::string_view body, internal::BodyText(req));
  T record{};
  Result<size_t> end = json::UnmarshalPrefix(body, &record);
  if (!end.ok()) return Errorf("invalid json body: %w", end.error());
  return record;
}

// The empty record when there is no body (none declared, length 0, or only white space);
// otherwise as DecodeJSON.
template <typename T>
[[nodiscard]] Result<T> DecodeOptionalJSON(httpserver::Request& req) {
  if (!req.HasBody()) return T{};
  PLUVO_ASSIGN_OR_RETURN(std::string_view body, internal::BodyText(req));
  T record{};
  Result<size_t> end = json::UnmarshalPrefix(body, &record);
  if (!end.ok()) {
    if (end.error().SameAs(json::kErrEOF)) return T{};
    return Errorf("invalid json body: %w", end.error());
  }
  return record;
}

// As DecodeJSON, and the body must hold nothing but white space after the value:
// anything else fails with "invalid trailing JSON data".
template <typename T>
[[nodiscard]] Result<T> DecodeCompleteJSON(httpserver::Request& req) {
  PLUVO_ASSIGN_OR_RETURN(std::string_view body, internal::BodyText(req));
  T record{};
  Result<size_t> end = json::UnmarshalPrefix(body, &record);
  if (!end.ok()) return Errorf("invalid json body: %w", end.error());
  if (json::internal::CheckTrailing(body, *end)) return json::kErrTrailingData;
  return record;
}

}  // namespace pluvo::http::request
