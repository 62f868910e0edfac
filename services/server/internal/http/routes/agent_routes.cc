// The agent routes of a project: its sessions, messages and decisions, its event stream
// and chat, and the sessions' attachments.
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::internal {

using httpserver::Request;
using httpserver::ResponseWriter;

// Registers each handler group on its own: a group that tests false adds no routes and does not
// affect the others. Paths are relative to the project's prefix, so "/agent/sessions" answers at
// "/api/v1/projects/p1/agent/sessions" for project p1. The handlers reference is used during this
// call alone, so whatever a request needs later has to be captured by value.
void RegisterAgentRoutes(httpserver::RouteGroup& project, const Handlers& handlers) {
  if (handlers.agent_sessions) {
    // Each lambda below captures its own copy of this object, so the routes stay valid after the
    // bag is gone. The lambdas are not mutable, so the methods they call must be const, and state
    // the routes are to share has to sit behind a pointer in the object.
    const agentroutes::AgentSessions s = *handlers.agent_sessions;
    project.Get("/agent/sessions",
                [s](Request& req, ResponseWriter& w) { s.HandleListAgentSessions(req, w); });
    project.Post("/agent/sessions",
                 [s](Request& req, ResponseWriter& w) { s.HandleCreateSession(req, w); });
    project.Post("/agent/sessions/:sessionId/prepare-pi",
                 [s](Request& req, ResponseWriter& w) { s.HandlePreparePiSession(req, w); });
    project.Get("/agent/sessions/:sessionId/status",
                [s](Request& req, ResponseWriter& w) { s.HandleAgentSessionStatus(req, w); });
    project.Post("/agent/sessions/:sessionId/cancel",
                 [s](Request& req, ResponseWriter& w) { s.HandleCancelAgentSession(req, w); });
  }
  if (handlers.agent_messages) {
    const agentroutes::AgentMessages m = *handlers.agent_messages;
    project.Post("/agent/sessions/:sessionId/messages",
                 [m](Request& req, ResponseWriter& w) { m.HandleAgentMessage(req, w); });
  }
  if (handlers.agent_permissions) {
    const agentroutes::AgentPermissions p = *handlers.agent_permissions;
    // Permission requests and interactions use the same :requestId parameter, so the segment
    // before it is what picks the method: a request id sent under the wrong segment reaches the
    // other kind's handler.
    project.Post("/agent/sessions/:sessionId/permission-requests/:requestId/decision",
                 [p](Request& req, ResponseWriter& w) { p.HandleDecideAgentPermission(req, w); });
    project.Post("/agent/sessions/:sessionId/interactions/:requestId/decision",
                 [p](Request& req, ResponseWriter& w) { p.HandleDecideAgentInteraction(req, w); });
  }
  if (handlers.agent_events) {
    const agentroutes::AgentEvents e = *handlers.agent_events;
    project.Get("/agent/sessions/:sessionId/events",
                [e](Request& req, ResponseWriter& w) { e.HandleAgentEvents(req, w); });
  }
  if (handlers.agent_runtime) {
    const agentroutes::AgentRuntime r = *handlers.agent_runtime;
    project.Get("/agent/runtime-config",
                [r](Request& req, ResponseWriter& w) { r.HandleAgentRuntimeConfig(req, w); });
  }
  if (handlers.agent_chat) {
    const agentroutes::AgentChat c = *handlers.agent_chat;
    // This path carries no session id and the next one does, so they need separate methods. Append
    // and delete exist just in the form without a session.
    project.Get("/agent/chat",
                [c](Request& req, ResponseWriter& w) { c.HandleGetAgentChat(req, w); });
    project.Get("/agent/sessions/:sessionId/chat",
                [c](Request& req, ResponseWriter& w) { c.HandleGetAgentSessionChat(req, w); });
    project.Post("/agent/chat/messages",
                 [c](Request& req, ResponseWriter& w) { c.HandleAppendAgentChat(req, w); });
    project.Delete("/agent/chat",
                   [c](Request& req, ResponseWriter& w) { c.HandleDeleteAgentChat(req, w); });
  }
  if (handlers.agent_attachments) {
    const agentroutes::AgentAttachments a = *handlers.agent_attachments;
    project.Post(
        "/agent/sessions/:sessionId/attachments",
        [a](Request& req, ResponseWriter& w) { a.HandleUploadProjectAgentAttachment(req, w); },
        {.receives_body = true});
    // The account-wide table binds this same method on a path without :projectId, so the method
    // cannot count on a project parameter being present.
    project.Post(
        "/agent/sessions/:sessionId/attachments/from-assets",
        [a](Request& req, ResponseWriter& w) { a.HandleSelectLibraryAttachments(req, w); });
    project.Post(
        "/agent/sessions/:sessionId/attachments/:attachmentId/import",
        [a](Request& req, ResponseWriter& w) { a.HandleImportProjectAgentAttachment(req, w); });
    project.Get(
        "/agent/sessions/:sessionId/attachments/:attachmentId/content",
        [a](Request& req, ResponseWriter& w) { a.HandleProjectAgentAttachmentContent(req, w); });
  }
}

}  // namespace pluvo::http::routes::internal
