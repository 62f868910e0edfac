/*
 * Names the app target on each response and, in the web target with gating on, refuses what that
 * target does not serve. WebCapabilities first turns away the global agent routes, then asks
 * WebIsolationRouteAllowed, which looks up the matched route pattern and method in a fixed allow
 * list, and last refuses a few pages outside /api/. API routes are closed by default: a new one
 * answers 404 in the web target until its pattern is listed, except below /api/v1/account/.
 */
#include "services/server/internal/http/middleware/web_capabilities.h"

#include <map>
#include <set>
#include <string>

#include "packages/base/strings.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {
namespace {

// Route patterns and the methods the web target serves on them; "*" stands for any.
const std::map<std::string, std::set<std::string>, std::less<>>& AllowList() {
  // Built once, on first use, and never freed, so it stays valid for requests still running while
  // the process exits.
  static const auto* list = [] {
    auto* m = new std::map<std::string, std::set<std::string>, std::less<>>();
    // These patterns are open to every method. Entries are compared as text with the router's
    // pattern, parameter names included, so renaming ":id" in a route without changing it here
    // closes that route. Where a literal is broken over two lines, the pieces join into one
    // pattern; a comma between them would make two wrong entries.
    for (const char* pattern : {
             "/api/v1/health",
             "/api/v1/projects",
             "/api/v1/projects/:projectId",
             "/api/v1/projects/:projectId/brief",
             "/api/v1/projects/:projectId/config",
             "/api/v1/projects/:projectId/archive",
             "/api/v1/projects/:projectId/restore",
             "/api/v1/projects/:projectId/metadata",
             "/api/v1/projects/:projectId/permanent",
             "/api/v1/announcements",
             "/api/v1/announcements/latest",
             "/api/v1/pi/quorvel/*path",
             "/api/v1/internal/agent/project-mcp",
             "/api/v1/internal/agent/document-mcp",
             "/api/v1/internal/agent/generation-mcp",
             "/api/v1/internal/agent/asset-library-mcp",
             "/api/v1/asset-catalog/use",
             "/api/v1/asset-catalog/assets",
             "/api/v1/asset-catalog/layout",
             "/api/v1/asset-catalog/entries",
             "/api/v1/asset-catalog/folders",
             "/api/v1/asset-catalog/imports",
             "/api/v1/asset-catalog/capabilities",
             "/api/v1/asset-catalog/selectable-assets",
             "/api/v1/asset-catalog/assets/:id",
             "/api/v1/asset-catalog/folders/:id",
             "/api/v1/asset-catalog/assets/:id/cover",
             "/api/v1/asset-catalog/assets/:id/content",
             "/api/v1/asset-catalog/assets/:id/restore",
             "/api/v1/asset-catalog/assets/:id/analysis",
             "/api/v1/asset-catalog/assets/:id/projects/:projectId",
             "/api/v1/projects/:projectId/workspace/state",
             "/api/v1/projects/:projectId/workspace/folders",
             "/api/v1/projects/:projectId/workspace/folders/:folderId",
             "/api/v1/projects/:projectId/workspace/sections",
             "/api/v1/projects/:projectId/workspace/sections/reconcile",
             "/api/v1/projects/:projectId/workspace/documents",
             "/api/v1/projects/:projectId/workspace/documents/:documentId",
             "/api/v1/projects/:projectId/workspace/documents/:documentId/export",
             "/api/v1/projects/:projectId/workspace/documents/:documentId/section-mention",
             "/api/v1/projects/:projectId/agent/sessions",
             "/api/v1/projects/:projectId/agent/runtime-config",
             "/api/v1/projects/:projectId/agent/selections",
             "/api/v1/projects/:projectId/agent/selections/:selectionId",
             "/api/v1/projects/:projectId/agent/selections/:selectionId/decision",
             "/api/v1/projects/:projectId/agent/sessions/:sessionId/chat",
             "/api/v1/projects/:projectId/agent/sessions/:sessionId/cancel",
             "/api/v1/projects/:projectId/agent/sessions/:sessionId/events",
             "/api/v1/projects/:projectId/agent/sessions/:sessionId/status",
             "/api/v1/projects/:projectId/agent/sessions/:sessionId/messages",
             "/api/v1/projects/:projectId/agent/sessions/:sessionId/prepare-pi",
             "/api/v1/projects/:projectId/agent/sessions/:sessionId/attachments",
             "/api/v1/projects/:projectId/agent/sessions/:sessionId/attachments/:attachmentId/"
             "import",
             "/api/v1/projects/:projectId/agent/sessions/:sessionId/attachments/:attachmentId/"
             "content",
             "/api/v1/projects/:projectId/agent/sessions/:sessionId/interactions/:requestId/"
             "decision",
             "/api/v1/projects/:projectId/agent/sessions/:sessionId/permission-requests/:requestId/"
             "decision",
         }) {
      (*m)[pattern].insert("*");
    }
    // Adds each method to each pattern. Sets merge, so a pattern named in several calls collects
    // the methods of all of them, and one that already has "*" stays open to every method.
    auto allow = [m](std::initializer_list<const char*> methods,
                     std::initializer_list<const char*> patterns) {
      for (const char* pattern : patterns) {
        for (const char* method : methods) (*m)[pattern].insert(method);
      }
    };
    // Methods are matched exactly: HEAD on one of these patterns is refused, as GET does not imply
    // it.
    allow({"GET"}, {"/api/v1/agent/sessions/running", "/api/v1/generation/models",
                    "/api/v1/generation/tasks", "/api/v1/generation/tasks/:taskId/result",
                    "/api/v1/generation/sessions/:sessionId/tasks",
                    "/api/v1/generation/notifications", "/api/v1/generation/notifications/events",
                    "/api/v1/projects/:projectId/generation/notifications",
                    "/api/v1/projects/:projectId/generation/notifications/events",
                    "/api/v1/projects/:projectId/agent/chat",
                    "/api/v1/projects/:projectId/workspace/resources",
                    "/api/v1/projects/:projectId/workspace/storyboard-video-resources"});
    allow({"POST"},
          {"/api/v1/generation/estimate", "/api/v1/generation/sessions/:sessionId/messages",
           "/api/v1/generation/tasks/:taskId/retry", "/api/v1/generation/tasks/:taskId/cancel",
           "/api/v1/generation/tasks/:taskId/confirm-remote-ended",
           "/api/v1/projects/:projectId/generation/provider-prompt-preview"});
    allow({"GET", "POST"}, {"/api/v1/generation/sessions",
                            "/api/v1/projects/:projectId/generation/selected-assets"});
    // A single task can be read or deleted; its retry and cancel are separate POST patterns above.
    allow({"GET", "DELETE"}, {"/api/v1/generation/tasks/:taskId"});
    allow({"GET", "PUT"}, {"/api/v1/generation/sessions/:sessionId/preferences"});
    allow({"DELETE"}, {"/api/v1/generation/sessions/:sessionId",
                       "/api/v1/generation/tasks/:taskId/assets/:assetIndex",
                       "/api/v1/projects/:projectId/generation/selected-assets/:selectedAssetId"});
    allow({"PATCH"}, {"/api/v1/generation/notifications/read",
                      "/api/v1/generation/notifications/:notificationId/read",
                      "/api/v1/projects/:projectId/generation/notifications/read"});
    return m;
  }();
  return *list;
}

}  // namespace

// Decides by path first and by route pattern only for API paths, so the order of the tests
// matters: the refusals of /mcp and /plugin-ui/ must come before the line that lets through
// everything outside /api/.
bool WebIsolationRouteAllowed(const httpserver::Request& req) {
  const std::string& path = req.Path();
  // Tests the bare path and the prefix with its slash, so that a path such as "/mcpx" is not
  // caught.
  if (path == "/mcp" || strings::HasPrefix(path, "/mcp/")) return false;
  if (strings::HasPrefix(path, "/plugin-ui/")) return false;
  if (!strings::HasPrefix(path, "/api/")) return true;
  // Account routes pass whatever their pattern or method, without an entry in the list.
  if (strings::HasPrefix(path, "/api/v1/account/")) return true;
  const std::string& pattern = req.RoutePattern();
  // An API request without a route pattern has nothing to look up and is refused.
  if (pattern.empty()) return false;
  auto it = AllowList().find(pattern);
  if (it == AllowList().end()) return false;
  // For "/api/v1/generation/tasks/:taskId" the set holds GET and DELETE, so a PUT is refused;
  // "/api/v1/projects" holds "*" and takes any method.
  return it->second.count("*") > 0 || it->second.count(req.Method()) > 0;
}

// Both flags are copied into the middleware, so they are fixed for its lifetime. With gate_routes
// false the web target is still named in the header, but no route is refused here.
httpserver::Middleware WebCapabilities(bool web_mode, bool gate_routes) {
  return [web_mode, gate_routes](httpserver::Request& req, httpserver::ResponseWriter& w,
                                 const httpserver::Next& next) {
    // Set before any decision, so refusals carry the header as well.
    w.Header().Set("X-Quorvel-App-Target", web_mode ? "web" : "desktop");
    if (!web_mode || !gate_routes) return next();
    const std::string& path = req.Path();
    // The running-sessions path is spared here but still has to pass the allow list, which serves
    // it for GET only; a POST to it gets the next refusal. Testing this first gives global agent
    // routes their own message.
    if (strings::HasPrefix(path, "/api/v1/agent/") && path != "/api/v1/agent/sessions/running") {
      return response::Error(req, w, 404, "Web 版不提供全局 Agent");
    }
    if (!WebIsolationRouteAllowed(req)) {
      return response::Error(req, w, 404, "该功能将在完成账号隔离后开放");
    }
    // These paths lie outside /api/, so the check above let them through. Paths below
    // "/plugin-ui/" were already refused there, which leaves only the bare "/plugin-ui" to catch.
    if (path == "/plugin-ui" || path == "/embedded-browser" ||
        strings::HasPrefix(path, "/embedded-browser/")) {
      return response::Error(req, w, 404, "feature unavailable in web");
    }
    next();
  };
}

}  // namespace pluvo::http::middleware
