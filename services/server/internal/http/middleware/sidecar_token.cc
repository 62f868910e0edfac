#include "services/server/internal/http/middleware/sidecar_token.h"

#include <string>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "services/server/internal/http/request/params.h"

namespace pluvo::http::middleware {
namespace {

using httpserver::Next;
using httpserver::Request;
using httpserver::ResponseWriter;

bool BridgePath(std::string_view path) {
  return strings::HasPrefix(path, "/api/v1/internal/") ||
         path == "/api/internal/agent/document-mcp" || path == "/api/internal/agent/generation-mcp";
}

// Only paths the plug-in page file route answers (a session and a file below it) pass
// without the token: anything else under /plugin-ui would reach the web client.
bool PluginPageFilePath(std::string_view path) {
  constexpr std::string_view kPrefix = "/plugin-ui/";
  if (!strings::HasPrefix(path, kPrefix)) return false;
  const std::string_view rest = path.substr(kPrefix.size());
  const size_t slash = rest.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size();
}

// Constant time over digests: neither the length nor the content of a guess leaks. The
// stored token's digest was taken once, so each request hashes only what it gave.
bool DigestMatches(std::string_view given, const std::string& digest) {
  return crypto::DigestEqual(crypto::Sha256(strings::TrimSpace(given)), digest);
}

}  // namespace

httpserver::Middleware SidecarToken(std::string_view sidecar_token,
                                    std::string_view agent_bridge_token) {
  std::string_view sidecar = strings::TrimSpace(sidecar_token);
  if (sidecar.empty()) {
    return [](Request&, ResponseWriter&, const Next& next) { next(); };
  }
  std::string_view bridge = strings::TrimSpace(agent_bridge_token);
  std::string sidecar_digest = crypto::Sha256(sidecar);
  std::string bridge_digest = crypto::Sha256(bridge);
  bool has_bridge = !bridge.empty();
  return [sidecar_digest, bridge_digest, has_bridge](Request& req, ResponseWriter& w,
                                                     const Next& next) {
    const std::string& method = req.Method();
    const std::string& path = req.Path();
    if (method == "OPTIONS") return next();
    if (method == "GET") {
      if (PluginPageFilePath(path)) return next();
      bool is_public = request::IsPublicWebAssetPath(path);
      if (strings::HasPrefix(path, "/assets/") && !is_public) {
        w.WriteHeader(404);
        return;
      }
      if (is_public) return next();
    }
    if (strings::HasPrefix(path, "/api/v1/pi/quorvel/")) return next();
    if (DigestMatches(req.Header().Get("X-Quorvel-Sidecar-Token"), sidecar_digest)) return next();
    if (has_bridge && BridgePath(path)) {
      std::string auth = req.Header().Get("Authorization");
      std::string_view token = auth;
      if (auth.size() > 6 && strings::HasPrefix(auth, "Bearer ")) token.remove_prefix(7);
      if (DigestMatches(token, bridge_digest)) return next();
    }
    w.WriteHeader(401);
  };
}

}  // namespace pluvo::http::middleware
