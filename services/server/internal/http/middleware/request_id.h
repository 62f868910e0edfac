// The request id: the client's X-Request-ID when it is a plausible id, else a fresh
// "req-" and 16 hex digits. It is stored under the request key "request_id" for the log
// and the error writers, and echoed in the X-Request-ID answer header.
//
//   router.Use(middleware::RequestID());
//   std::string id = middleware::RequestIDFromContext(req);
#pragma once

#include <string>
#include <string_view>

#include "packages/httpserver/request.h"
#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// Longest client id taken as it is.
inline constexpr size_t kMaxRequestIDLength = 128;

httpserver::Middleware RequestID();

// "req-" and 16 lowercase hex digits from the secure random source ("req-" and the Unix
// time in nanoseconds when the source fails: the id guards nothing).
std::string RandomRequestID();

// The trimmed X-Request-ID header when it is 1 to 128 characters of letters, digits,
// ".", "_", ":" and "-"; "" otherwise, so outside text is never echoed or logged as is.
std::string RequestIDFromHeader(const httpserver::Request& req);
bool ValidRequestID(std::string_view id);

// The trimmed text under "request_id", "" when absent or not text.
std::string RequestIDFromContext(const httpserver::Request& req);

}  // namespace pluvo::http::middleware
