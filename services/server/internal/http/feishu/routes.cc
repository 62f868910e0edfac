/*
 * Connects the Feishu handler's methods to their paths on the API group. Routes packs a handler
 * together with RegisterRoutes, so registration happens when the route table calls the result with
 * its groups.
 */
#include "services/server/internal/http/feishu/routes.h"

namespace pluvo::http::feishu {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const Handler& handler) {
  // Every closure holds its own copy of f, so no route depends on the caller's handler staying
  // alive. The copies share one service through the handler's shared_ptr, and the service lives at
  // least as long as any of these routes.
  const Handler f = handler;
  httpserver::RouteGroup g = groups.api.Group("/settings/feishu");
  g.Get("", [f](Request& req, ResponseWriter& w) { f.Config(req, w); });
  g.Put("", [f](Request& req, ResponseWriter& w) { f.SaveConfig(req, w); });
  g.Get("/status", [f](Request& req, ResponseWriter& w) { f.Status(req, w); });
  g.Post("/check", [f](Request& req, ResponseWriter& w) { f.Check(req, w); });
  g.Post("/reconnect", [f](Request& req, ResponseWriter& w) { f.Reconnect(req, w); });
  g.Get("/chats", [f](Request& req, ResponseWriter& w) { f.Chats(req, w); });
  g.Post("/onboarding", [f](Request& req, ResponseWriter& w) { f.BeginOnboarding(req, w); });
  g.Post("/onboarding/:onboardingId/poll",
         [f](Request& req, ResponseWriter& w) { f.PollOnboarding(req, w); });
  g.Delete("/onboarding/:onboardingId",
           [f](Request& req, ResponseWriter& w) { f.CancelOnboarding(req, w); });
  // A project's binding sits with the bot settings, on the API group rather than the
  // project group.
  groups.api.Get("/projects/:projectId/feishu",
                 [f](Request& req, ResponseWriter& w) { f.Binding(req, w); });
  groups.api.Put("/projects/:projectId/feishu",
                 [f](Request& req, ResponseWriter& w) { f.SaveBinding(req, w); });
}

routes::FeatureRoutes Routes(Handler handler) {
  return routes::BindRoutes(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::feishu
