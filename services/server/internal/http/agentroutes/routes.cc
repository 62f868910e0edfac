/*
 * Binds the agent URLs to handler methods, one RegisterRoutes overload per handler type. Each
 * overload copies its handler into small lambdas and registers them on two groups: groups.api for
 * the account-wide agent and groups.project for a project's agent. The same path can stand in both
 * groups and usually leads to a different method in each. The Routes functions at the end pair a
 * handler with its overload, so that the route table can run the registration later.
 */
#include "services/server/internal/http/agentroutes/routes.h"

#include <utility>

namespace pluvo::http::agentroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const AgentSessions& handler) {
  // Each lambda below captures its own copy, so the routes don't depend on the caller's handler
  // staying alive. The handler type must therefore be copyable, and its Handle methods callable on
  // a const object. The other overloads work the same way.
  const AgentSessions s = handler;
  // Taken by reference, since routes added to a copy of the group would not reach groups.
  httpserver::RouteGroup& api = groups.api;
  // A fixed word where the paths below have :sessionId. No GET on /agent/sessions/:sessionId alone
  // is registered here; adding one would make "running" fit both patterns.
  api.Get("/agent/sessions/running",
          [s](Request& req, ResponseWriter& w) { s.HandleListRunningAgentSessions(req, w); });
  api.Get("/agent/sessions",
          [s](Request& req, ResponseWriter& w) { s.HandleListGlobalAgentSessions(req, w); });
  api.Post("/agent/sessions",
           [s](Request& req, ResponseWriter& w) { s.HandleCreateGlobalSession(req, w); });
  // The colon marks a path parameter: a POST to /agent/sessions/s-1/prepare-pi has s-1 as its
  // sessionId.
  api.Post("/agent/sessions/:sessionId/prepare-pi",
           [s](Request& req, ResponseWriter& w) { s.HandlePrepareGlobalPiSession(req, w); });
  api.Post("/agent/sessions/:sessionId/archive",
           [s](Request& req, ResponseWriter& w) { s.HandleArchiveGlobalAgentSession(req, w); });
  api.Post("/agent/sessions/:sessionId/restore",
           [s](Request& req, ResponseWriter& w) { s.HandleRestoreGlobalAgentSession(req, w); });
  // Archive, restore, delete and the running list are registered on the account-wide group only.
  api.Delete("/agent/sessions/:sessionId",
             [s](Request& req, ResponseWriter& w) { s.HandleDeleteGlobalAgentSession(req, w); });
  api.Get("/agent/sessions/:sessionId/status",
          [s](Request& req, ResponseWriter& w) { s.HandleGlobalAgentSessionStatus(req, w); });
  api.Post("/agent/sessions/:sessionId/cancel",
           [s](Request& req, ResponseWriter& w) { s.HandleCancelGlobalAgentSession(req, w); });

  // The project group takes the narrower set: list, create, prepare, status and cancel. The paths
  // repeat those above, but the methods are the project variants, so a route meant for both scopes
  // has to be added twice.
  httpserver::RouteGroup& project = groups.project;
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

void RegisterRoutes(routes::APIGroups& groups, const AgentMessages& handler) {
  const AgentMessages m = handler;
  httpserver::RouteGroup& api = groups.api;
  // Sending a message is a POST beneath an existing session's path, so the session ID comes from
  // the URL in both scopes.
  api.Post("/agent/sessions/:sessionId/messages",
           [m](Request& req, ResponseWriter& w) { m.HandleGlobalAgentMessage(req, w); });

  httpserver::RouteGroup& project = groups.project;
  project.Post("/agent/sessions/:sessionId/messages",
               [m](Request& req, ResponseWriter& w) { m.HandleAgentMessage(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const AgentPermissions& handler) {
  const AgentPermissions p = handler;
  httpserver::RouteGroup& api = groups.api;
  // Permission requests and interactions share the :requestId name and the closing /decision, and
  // only the middle segment separates them. A POST to
  // /agent/sessions/s-1/interactions/r-2/decision goes to the interaction method, with r-2 as the
  // request.
  api.Post("/agent/sessions/:sessionId/permission-requests/:requestId/decision",
           [p](Request& req, ResponseWriter& w) { p.HandleDecideGlobalAgentPermission(req, w); });
  api.Post("/agent/sessions/:sessionId/interactions/:requestId/decision",
           [p](Request& req, ResponseWriter& w) { p.HandleDecideGlobalAgentInteraction(req, w); });

  httpserver::RouteGroup& project = groups.project;
  // The same two decisions for a project's agent, each with a method of its own.
  project.Post("/agent/sessions/:sessionId/permission-requests/:requestId/decision",
               [p](Request& req, ResponseWriter& w) { p.HandleDecideAgentPermission(req, w); });
  project.Post("/agent/sessions/:sessionId/interactions/:requestId/decision",
               [p](Request& req, ResponseWriter& w) { p.HandleDecideAgentInteraction(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const AgentEvents& handler) {
  const AgentEvents e = handler;
  httpserver::RouteGroup& api = groups.api;
  // Events are read one session at a time: neither scope has an event route without a :sessionId.
  api.Get("/agent/sessions/:sessionId/events",
          [e](Request& req, ResponseWriter& w) { e.HandleGlobalAgentEvents(req, w); });

  httpserver::RouteGroup& project = groups.project;
  project.Get("/agent/sessions/:sessionId/events",
              [e](Request& req, ResponseWriter& w) { e.HandleAgentEvents(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const AgentChat& handler) {
  const AgentChat c = handler;
  httpserver::RouteGroup& api = groups.api;
  // Reading has two forms, the chat of the whole scope here and that of one session in the next
  // route. Appending and deleting exist only for the whole scope, with no session in the path.
  api.Get("/agent/chat",
          [c](Request& req, ResponseWriter& w) { c.HandleGetGlobalAgentChat(req, w); });
  api.Get("/agent/sessions/:sessionId/chat",
          [c](Request& req, ResponseWriter& w) { c.HandleGetGlobalAgentSessionChat(req, w); });
  api.Post("/agent/chat/messages",
           [c](Request& req, ResponseWriter& w) { c.HandleAppendGlobalAgentChat(req, w); });
  api.Delete("/agent/chat",
             [c](Request& req, ResponseWriter& w) { c.HandleDeleteGlobalAgentChat(req, w); });

  httpserver::RouteGroup& project = groups.project;
  project.Get("/agent/chat",
              [c](Request& req, ResponseWriter& w) { c.HandleGetAgentChat(req, w); });
  project.Get("/agent/sessions/:sessionId/chat",
              [c](Request& req, ResponseWriter& w) { c.HandleGetAgentSessionChat(req, w); });
  project.Post("/agent/chat/messages",
               [c](Request& req, ResponseWriter& w) { c.HandleAppendAgentChat(req, w); });
  // GET and DELETE share the path /agent/chat, so the HTTP method alone decides between reading
  // and deleting.
  project.Delete("/agent/chat",
                 [c](Request& req, ResponseWriter& w) { c.HandleDeleteAgentChat(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const AgentAttachments& handler) {
  const AgentAttachments a = handler;
  // The account-wide scope has no asset catalog to import into, so no import route.
  httpserver::RouteGroup& api = groups.api;
  // Of the routes registered here, only the two uploads, this one and its project twin, set
  // receives_body; the other POST routes keep the default. A new upload route has to ask for it as
  // well.
  api.Post("/agent/sessions/:sessionId/attachments",
           [a](Request& req, ResponseWriter& w) { a.HandleUploadGlobalAgentAttachment(req, w); },
           {.receives_body = true});
  // Both scopes bind this path to the same method, unlike the other attachment routes. The method
  // is given just the request and the response, so it must learn the scope from the request.
  api.Post("/agent/sessions/:sessionId/attachments/from-assets",
           [a](Request& req, ResponseWriter& w) { a.HandleSelectLibraryAttachments(req, w); });
  api.Get("/agent/sessions/:sessionId/attachments/:attachmentId/content",
          [a](Request& req, ResponseWriter& w) { a.HandleGlobalAgentAttachmentContent(req, w); });

  httpserver::RouteGroup& project = groups.project;
  project.Post(
      "/agent/sessions/:sessionId/attachments",
      [a](Request& req, ResponseWriter& w) { a.HandleUploadProjectAgentAttachment(req, w); },
      {.receives_body = true});
  project.Post("/agent/sessions/:sessionId/attachments/from-assets",
               [a](Request& req, ResponseWriter& w) { a.HandleSelectLibraryAttachments(req, w); });
  // Registered for projects only. The :attachmentId segment keeps it apart from the from-assets
  // path, which is one segment shorter.
  project.Post(
      "/agent/sessions/:sessionId/attachments/:attachmentId/import",
      [a](Request& req, ResponseWriter& w) { a.HandleImportProjectAgentAttachment(req, w); });
  project.Get(
      "/agent/sessions/:sessionId/attachments/:attachmentId/content",
      [a](Request& req, ResponseWriter& w) { a.HandleProjectAgentAttachmentContent(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const AgentRuntime& handler) {
  const AgentRuntime r = handler;
  httpserver::RouteGroup& api = groups.api;
  // The runtime configuration can only be read through these routes; neither scope registers a way
  // to change it.
  api.Get("/agent/runtime-config",
          [r](Request& req, ResponseWriter& w) { r.HandleGlobalAgentRuntimeConfig(req, w); });

  httpserver::RouteGroup& project = groups.project;
  project.Get("/agent/runtime-config",
              [r](Request& req, ResponseWriter& w) { r.HandleAgentRuntimeConfig(req, w); });
}

// Each names its own handler type: RegisterRoutes is overloaded.
routes::FeatureRoutes Routes(AgentSessions handler) {
  // The explicit template argument picks the overload of RegisterRoutes whose address is taken;
  // the bare name would not say which is meant. The handler comes in by value and is moved into
  // the binding, so the caller need not keep its own.
  return routes::BindRoutes<AgentSessions>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(AgentMessages handler) {
  return routes::BindRoutes<AgentMessages>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(AgentPermissions handler) {
  return routes::BindRoutes<AgentPermissions>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(AgentEvents handler) {
  return routes::BindRoutes<AgentEvents>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(AgentChat handler) {
  return routes::BindRoutes<AgentChat>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(AgentAttachments handler) {
  return routes::BindRoutes<AgentAttachments>(&RegisterRoutes, std::move(handler));
}
// A further handler type needs the same pair: a RegisterRoutes overload that lists its paths and a
// Routes overload that binds it.
routes::FeatureRoutes Routes(AgentRuntime handler) {
  return routes::BindRoutes<AgentRuntime>(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::agentroutes
