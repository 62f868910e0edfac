// The root routes and the core table of the API group: the model plug-in pages, and the
// sessions, messages, decisions and events of the account-wide agent.
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::internal {

using httpserver::Request;
using httpserver::ResponseWriter;

// Works on the router's root, so the path gets no "/api/v1" prefix and the requests do not pass
// the API group's read-only guard. Without the model plug-in handlers the root gains no route
// here.
void RegisterRootRoutes(httpserver::RouteGroup& root, const Handlers& handlers) {
  if (handlers.model_plugins) {
    const settings::ModelPlugins m = *handlers.model_plugins;
    // The last parameter is a catch-all, so nested files need no routes of their own: in
    // "/plugin-ui/s1/js/app.js" the session is s1 and the remaining path, js/app.js, goes to
    // asset.
    root.Get("/plugin-ui/:session/*asset",
             [m](Request& req, ResponseWriter& w) { m.ServeUIAsset(req, w); });
  }
}

namespace {

// The sessions, messages, decisions, events, chat and attachments of the account-wide agent.
void RegisterGlobalAgentRoutes(httpserver::RouteGroup& api, const Handlers& handlers) {
  // The handler groups are the ones the project table uses, but bound to their account-wide
  // methods. The paths match the project's after a different prefix: "/api/v1/agent/sessions"
  // here, "/api/v1/projects/p1/agent/sessions" there. A route added to one table does not appear
  // in the other.
  if (handlers.agent_sessions) {
    const agentroutes::AgentSessions s = *handlers.agent_sessions;
    // There is no GET on the bare "/agent/sessions/:sessionId", so "running" cannot be taken for a
    // session id. Adding such a route would make the two patterns overlap.
    api.Get("/agent/sessions/running",
            [s](Request& req, ResponseWriter& w) { s.HandleListRunningAgentSessions(req, w); });
    api.Get("/agent/sessions",
            [s](Request& req, ResponseWriter& w) { s.HandleListGlobalAgentSessions(req, w); });
    api.Post("/agent/sessions",
             [s](Request& req, ResponseWriter& w) { s.HandleCreateGlobalSession(req, w); });
    api.Post("/agent/sessions/:sessionId/prepare-pi",
             [s](Request& req, ResponseWriter& w) { s.HandlePrepareGlobalPiSession(req, w); });
    // Archive, restore and delete, like the running list above, are registered for account-wide
    // sessions and have no counterpart in the project's agent table.
    api.Post("/agent/sessions/:sessionId/archive",
             [s](Request& req, ResponseWriter& w) { s.HandleArchiveGlobalAgentSession(req, w); });
    api.Post("/agent/sessions/:sessionId/restore",
             [s](Request& req, ResponseWriter& w) { s.HandleRestoreGlobalAgentSession(req, w); });
    api.Delete("/agent/sessions/:sessionId",
               [s](Request& req, ResponseWriter& w) { s.HandleDeleteGlobalAgentSession(req, w); });
    api.Get("/agent/sessions/:sessionId/status",
            [s](Request& req, ResponseWriter& w) { s.HandleGlobalAgentSessionStatus(req, w); });
    api.Post("/agent/sessions/:sessionId/cancel",
             [s](Request& req, ResponseWriter& w) { s.HandleCancelGlobalAgentSession(req, w); });
  }
  if (handlers.agent_messages) {
    const agentroutes::AgentMessages m = *handlers.agent_messages;
    api.Post("/agent/sessions/:sessionId/messages",
             [m](Request& req, ResponseWriter& w) { m.HandleGlobalAgentMessage(req, w); });
  }
  if (handlers.agent_permissions) {
    const agentroutes::AgentPermissions p = *handlers.agent_permissions;
    // The path gives both the session and the request id, so the method can check that they belong
    // together. The interaction route below has the same shape but its own method.
    api.Post("/agent/sessions/:sessionId/permission-requests/:requestId/decision",
             [p](Request& req, ResponseWriter& w) { p.HandleDecideGlobalAgentPermission(req, w); });
    api.Post(
        "/agent/sessions/:sessionId/interactions/:requestId/decision",
        [p](Request& req, ResponseWriter& w) { p.HandleDecideGlobalAgentInteraction(req, w); });
  }
  if (handlers.agent_events) {
    const agentroutes::AgentEvents e = *handlers.agent_events;
    api.Get("/agent/sessions/:sessionId/events",
            [e](Request& req, ResponseWriter& w) { e.HandleGlobalAgentEvents(req, w); });
  }
  if (handlers.agent_runtime) {
    const agentroutes::AgentRuntime r = *handlers.agent_runtime;
    api.Get("/agent/runtime-config",
            [r](Request& req, ResponseWriter& w) { r.HandleGlobalAgentRuntimeConfig(req, w); });
  }
  if (handlers.agent_chat) {
    const agentroutes::AgentChat c = *handlers.agent_chat;
    api.Get("/agent/chat",
            [c](Request& req, ResponseWriter& w) { c.HandleGetGlobalAgentChat(req, w); });
    api.Get("/agent/sessions/:sessionId/chat",
            [c](Request& req, ResponseWriter& w) { c.HandleGetGlobalAgentSessionChat(req, w); });
    // Neither the append nor the delete path names a session; reading is the one chat operation
    // that also has a form with :sessionId.
    api.Post("/agent/chat/messages",
             [c](Request& req, ResponseWriter& w) { c.HandleAppendGlobalAgentChat(req, w); });
    api.Delete("/agent/chat",
               [c](Request& req, ResponseWriter& w) { c.HandleDeleteGlobalAgentChat(req, w); });
  }
  // The account-wide scope has no asset catalog to import into, so no import route.
  if (handlers.agent_attachments) {
    const agentroutes::AgentAttachments a = *handlers.agent_attachments;
    // The upload declares that it receives a body and sets no body_limit, which therefore keeps
    // the option's default. The selection route below passes no options at all.
    api.Post("/agent/sessions/:sessionId/attachments",
             [a](Request& req, ResponseWriter& w) { a.HandleUploadGlobalAgentAttachment(req, w); },
             {.receives_body = true});
    // This is the same method the project table binds, not an account-wide variant. Here the path
    // supplies a session id and no project id, so a change to the method has to work for both.
    api.Post("/agent/sessions/:sessionId/attachments/from-assets",
             [a](Request& req, ResponseWriter& w) { a.HandleSelectLibraryAttachments(req, w); });
    api.Get("/agent/sessions/:sessionId/attachments/:attachmentId/content",
            [a](Request& req, ResponseWriter& w) { a.HandleGlobalAgentAttachmentContent(req, w); });
  }
}

}  // namespace

// The entry point other files can link to; the function it calls has internal linkage through the
// unnamed namespace. A further account-wide table of the API group can be added here without
// touching the callers.
void RegisterCoreRoutes(httpserver::RouteGroup& api, const Handlers& handlers) {
  RegisterGlobalAgentRoutes(api, handlers);
}

}  // namespace pluvo::http::routes::internal
