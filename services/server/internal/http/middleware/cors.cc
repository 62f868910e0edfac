/*
 * Judges a request by its Origin lines and writes the CORS answer headers for one that may go on.
 * Both middlewares keep the same order: check every Origin line, set the headers, end an OPTIONS
 * request, then call next(). The headers go on first so that they are in place when the handler
 * writes its answer. The local form parses each origin and looks at its scheme and host name,
 * while the web form compares the text with one expected origin.
 */
#include "services/server/internal/http/middleware/cors.h"

#include <optional>
#include <string>

#include "packages/base/strings.h"
#include "services/server/internal/http/middleware/origin_url.h"

namespace pluvo::http::middleware {
namespace {

using httpserver::Next;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr std::string_view kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";

void Refuse(ResponseWriter& w, int status) { w.WriteHeader(status); }

}  // namespace

bool IsAllowedLocalOrigin(std::string_view origin) {
  if (origin.empty()) return false;
  std::optional<OriginURL> url = ParseOriginURL(origin);
  if (!url) return false;
  if (url->scheme == "file") return true;
  if (url->scheme != "app" && url->scheme != "http" && url->scheme != "https") return false;
  return url->hostname == "localhost" || url->hostname == "127.0.0.1" || url->hostname == "::1";
}

httpserver::Middleware LocalCORS() {
  return [](Request& req, ResponseWriter& w, const Next& next) {
    std::string origin(strings::TrimSpace(req.Header().Get("Origin")));
    // A request that names several origins is refused unless each of them is allowed.
    for (const std::string& value : req.Header().Values("Origin")) {
      const std::string_view named = strings::TrimSpace(value);
      if (!named.empty() && !IsAllowedLocalOrigin(named)) return Refuse(w, 403);
    }
    if (!origin.empty()) {
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Set("Access-Control-Allow-Credentials", "true");
      w.Header().Set("Access-Control-Allow-Headers",
                     "Content-Type, Authorization, Last-Event-ID, X-Upload-ID, "
                     "X-Model-Plugin-Trust, X-Quorvel-Sidecar-Token");
      w.Header().Set("Access-Control-Allow-Methods", kAllowMethods);
      w.Header().Set("Access-Control-Expose-Headers", "X-Quorvel-Edition, Content-Disposition");
      w.Header().Add("Vary", "Origin");
    }
    // Comes after the headers so that a preflight answer carries them.
    if (req.Method() == "OPTIONS") return Refuse(w, 204);
    next();
  };
}

httpserver::Middleware WebCORS(std::string_view web_origin) {
  std::string configured(strings::TrimRight(strings::TrimSpace(web_origin), "/"));
  return [configured](Request& req, ResponseWriter& w, const Next& next) {
    std::string expected = configured;
    if (expected.empty()) expected = (req.TLS() ? "https://" : "http://") + req.Host();
    std::optional<OriginURL> url = ParseOriginURL(expected);
    std::string origin = req.Header().Get("Origin");
    // An expected origin that is not http or https with a host refuses every request, even one
    // without Origin.
    bool refused = !url || url->host.empty() || (url->scheme != "http" && url->scheme != "https");
    for (const std::string& value : req.Header().Values("Origin")) {
      if (!value.empty() && value != expected) refused = true;
    }
    if (refused || req.Header().Get("Sec-Fetch-Site") == "cross-site") return Refuse(w, 403);
    if (!origin.empty()) {
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Set("Access-Control-Allow-Credentials", "true");
      w.Header().Set("Access-Control-Allow-Headers",
                     "Content-Type, Last-Event-ID, X-Upload-ID, X-Quorvel-Account-ID");
      w.Header().Set("Access-Control-Allow-Methods", kAllowMethods);
      w.Header().Set("Access-Control-Expose-Headers",
                     "X-Quorvel-Edition, Content-Disposition, X-Quorvel-Account-ID, "
                     "X-Quorvel-Workspace-Isolation");
      w.Header().Add("Vary", "Origin");
    }
    if (req.Method() == "OPTIONS") return Refuse(w, 204);
    next();
  };
}

}  // namespace pluvo::http::middleware
