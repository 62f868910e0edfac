/*
 * Reduces the Host header to a lower-case name without port and looks it up among the loopback
 * names and the extra hosts. The middleware calls next() only on a match.
 */
#include "services/server/internal/http/middleware/host_check.h"

#include <optional>

#include "packages/base/strings.h"
#include "services/server/internal/http/middleware/origin_url.h"

namespace pluvo::http::middleware {

bool LocalHostAllowed(std::string_view host_header, const std::vector<std::string>& extra_hosts) {
  std::string_view host = strings::TrimSpace(host_header);
  if (host.empty()) return true;
  std::optional<std::string> name = HostnameOfHostHeader(host);
  // A malformed value such as "localhost:x" has no name and is refused.
  if (!name) return false;
  std::string lower = strings::ToLowerASCII(*name);
  if (lower == "localhost" || lower == "127.0.0.1" || lower == "::1") return true;
  for (const std::string& extra : extra_hosts) {
    // A Host of ":80" gives an empty name, which an empty extra host would match, so empty entries
    // are skipped.
    if (!extra.empty() && strings::EqualFoldASCII(extra, lower)) return true;
  }
  return false;
}

httpserver::Middleware LocalHostCheck(std::vector<std::string> extra_hosts) {
  return
      [extra_hosts = std::move(extra_hosts)](
          httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Next& next) {
        if (!LocalHostAllowed(req.Host(), extra_hosts)) {
          w.WriteHeader(403);
          return;
        }
        next();
      };
}

}  // namespace pluvo::http::middleware
