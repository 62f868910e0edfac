// The request log: one "http request" record per API request and per answer of 400 or
// more, written after the rest of the chain returned, so it holds the final status and
// the whole duration. Server errors log at error level, other refusals at warn, the rest
// (and the expected refusal of an MCP stream GET) at debug.
//
//   router.Use(middleware::RequestLogger());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// The key of the handlers' collected errors in the log record.
inline constexpr std::string_view kHandlerErrorsKey = "handler_errors";

httpserver::Middleware RequestLogger();

// The first text that is not blank, trimmed; "" when none.
std::string FirstNonEmpty(const std::vector<std::string>& texts);

// "route_not_found", "auth", "validation", "internal", "client" or "" (below 400).
std::string ClassifyHTTPError(int status, std::string_view message);

// A GET refused with 405 on the document or generation MCP endpoints: expected, since
// MCP clients probe for a stream there.
bool IsExpectedMCPHangingGET(std::string_view method, std::string_view path, int status);

}  // namespace pluvo::http::middleware
