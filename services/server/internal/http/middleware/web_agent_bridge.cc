/*
 * Lets an agent run call back into the server with its run token in the web target. The session
 * and run ids come from the query for the MCP endpoints and from the path for the model bridge;
 * the authoriser turns them and the token into a context that replaces the request's. The flag set
 * on success makes WebAccount skip its account look-up, so this middleware has to run before that
 * one.
 */
#include "services/server/internal/http/middleware/web_agent_bridge.h"

#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {
namespace {

constexpr std::string_view kModelBridgePrefix = "/api/v1/pi/quorvel/";

// Splits at "/" into at most n parts, the last keeping the rest.
std::vector<std::string> SplitN(std::string_view text, size_t n) {
  std::vector<std::string> parts;
  // Stops one short of n, so the remainder goes in unsplit: "runs/a/b/chat/x" with n = 4 gives
  // "runs", "a", "b" and "chat/x".
  while (parts.size() + 1 < n) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, slash));
    text.remove_prefix(slash + 1);
  }
  parts.emplace_back(text);
  return parts;
}

}  // namespace

bool WebAgentBridgePath(std::string_view path) {
  return path == "/api/v1/internal/agent/project-mcp" ||
         path == "/api/v1/internal/agent/document-mcp" ||
         path == "/api/v1/internal/agent/generation-mcp" ||
         path == "/api/v1/internal/agent/asset-library-mcp" ||
         strings::HasPrefix(path, kModelBridgePrefix);
}

httpserver::Middleware WebAgentBridge(bool web_mode, RunAuthorizer authorize) {
  return
      [web_mode, authorize = std::move(authorize)](
          httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Next& next) {
        const std::string& path = req.Path();
        if (!web_mode || !WebAgentBridgePath(path)) return next();
        if (!authorize) {
          w.WriteHeader(503);
          return;
        }
        std::string session_id = req.Query("sessionId");
        std::string run_id = req.Query("runId");
        if (strings::HasPrefix(path, kModelBridgePrefix)) {
          std::vector<std::string> parts = SplitN(path.substr(kModelBridgePrefix.size()), 4);
          // Fewer than four parts means that an id or the model path is missing.
          if (parts.size() != 4 || parts[0] != "runs") {
            w.WriteHeader(401);
            return;
          }
          session_id = parts[1];
          run_id = parts[2];
          // The split dropped the slash, so it is put back: "chat/x" is stored as "/chat/x".
          req.Set(kWebModelPathKey, "/" + parts[3]);
        }
        std::string authorization = req.Header().Get("Authorization");
        // A view into authorization, which must outlive the authorize call.
        std::string_view token = strings::TrimPrefix(authorization, "Bearer ");
        Result<Context> bound = authorize(req.Context(), token, session_id, run_id);
        if (!bound.ok()) return response::Error(req, w, 401, "Agent run authorization required");
        req.SetContext(*bound);
        // Stored as a bool because WebAccount reads it back with ValueAs<bool>.
        req.Set(kWebAgentAuthorizedKey, true);
        next();
      };
}

}  // namespace pluvo::http::middleware
