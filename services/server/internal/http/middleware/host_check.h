// The local server's Host check: a web page that points a name of its own at 127.0.0.1
// (DNS rebinding) must not reach the API, so the Host header must name a loopback host
// (localhost, 127.0.0.1, [::1]) or the host of an origin the server is configured for.
// Other requests are refused with 403 and an empty body before any other member runs.
//
//   router.Use(middleware::LocalHostCheck({"studio.example"}));  // desktop target only
#pragma once

#include <string>
#include <vector>

#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// extra_hosts: host names (no port) of configured origins; compared without letter case.
httpserver::Middleware LocalHostCheck(std::vector<std::string> extra_hosts = {});

// Whether a Host header value passes the check above. A request without Host (an old
// client, never a browser) passes.
bool LocalHostAllowed(std::string_view host_header, const std::vector<std::string>& extra_hosts);

}  // namespace pluvo::http::middleware
