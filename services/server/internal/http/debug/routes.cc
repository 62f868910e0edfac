/*
 * Binds the agent debug endpoints to the API route group. Routes pairs the handler with
 * RegisterRoutes, which on being called with the groups hangs one small closure on each path, and
 * each closure forwards its request to the matching AgentDebug method.
 */
#include "services/server/internal/http/debug/routes.h"

#include <utility>

namespace pluvo::http::debug {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const AgentDebug& handler) {
  // The handler arrives by reference, while the closures outlive this call, so each one captures
  // its own copy.
  const AgentDebug d = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Get("/debug/agent-capture/settings",
          [d](Request& req, ResponseWriter& w) { d.Settings(req, w); });
  api.Put("/debug/agent-capture/settings",
          [d](Request& req, ResponseWriter& w) { d.UpdateSettings(req, w); });
  api.Get("/debug/agent-sessions/runs",
          [d](Request& req, ResponseWriter& w) { d.ListRuns(req, w); });
  api.Get("/debug/agent-runs/trace", [d](Request& req, ResponseWriter& w) { d.Trace(req, w); });
  api.Get("/debug/agent-runs/events", [d](Request& req, ResponseWriter& w) { d.Events(req, w); });
  api.Get("/debug/agent-runs/body", [d](Request& req, ResponseWriter& w) { d.Body(req, w); });
  api.Get("/debug/agent-runs/tools", [d](Request& req, ResponseWriter& w) { d.Tools(req, w); });
  api.Get("/debug/agent-sessions/export",
          [d](Request& req, ResponseWriter& w) { d.Export(req, w); });
}

routes::FeatureRoutes Routes(AgentDebug handler) {
  return routes::BindRoutes(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::debug
