// The web agent bridge: in the web target an agent run calls back into the server (its
// MCP servers, the coding agent's model bridge) with the run's bearer token instead of a
// browser session. The run authoriser checks the token against the run and gives the
// context bound to the run's account, which replaces the request's.
//
//   router.Use(middleware::WebAgentBridge(options.web_mode, handlers.AuthorizeAgentRun));
#pragma once

#include <functional>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// Request keys written here.
inline constexpr std::string_view kWebAgentAuthorizedKey = "web-agent-authorized";
inline constexpr std::string_view kWebModelPathKey = "web-model-path";

// (request context, bearer token, session id, run id) → the run's request context.
using RunAuthorizer =
    std::function<Result<Context>(const Context& ctx, std::string_view token,
                                  std::string_view session_id, std::string_view run_id)>;

// The paths an agent run reaches with its run token.
bool WebAgentBridgePath(std::string_view path);

// A pass-through in the desktop target and for every other path.
httpserver::Middleware WebAgentBridge(bool web_mode, RunAuthorizer authorize);

}  // namespace pluvo::http::middleware
