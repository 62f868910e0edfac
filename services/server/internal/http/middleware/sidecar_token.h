// The sidecar token check: with a sidecar token configured, every request must carry it
// in X-Quorvel-Sidecar-Token, except preflights, the web client's public files, plug-in
// UI pages and the coding agent's model bridge; internal routes also accept the agent
// bridge token as a bearer token. Tokens are kept and compared only as SHA-256 digests,
// in constant time, and never logged. Refusals are 401 (404 for a GET of a non-public
// path under /assets/) with an empty body.
//
//   router.Use(middleware::SidecarToken(options.sidecar_token, options.agent_bridge_token));
#pragma once

#include <string_view>

#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// A pass-through when the sidecar token is empty after trimming.
httpserver::Middleware SidecarToken(std::string_view sidecar_token,
                                    std::string_view agent_bridge_token);

}  // namespace pluvo::http::middleware
