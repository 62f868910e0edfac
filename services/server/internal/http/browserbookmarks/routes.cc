/*
 * Binds the bookmark paths of the API group to the handler's methods, one lambda per verb and
 * path. Routes packs RegisterRoutes and a moved handler into a value that the route table can call
 * later.
 */
#include "services/server/internal/http/browserbookmarks/routes.h"

namespace pluvo::http::browserbookmarks {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const BrowserBookmarks& handler) {
  // Copied into each lambda below, so the routes do not refer to the caller's object after
  // registration.
  const BrowserBookmarks b = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Get("/browser-bookmarks", [b](Request& req, ResponseWriter& w) { b.HandleList(req, w); });
  api.Post("/browser-bookmarks", [b](Request& req, ResponseWriter& w) { b.HandleSave(req, w); });
  api.Put("/browser-bookmarks/order",
          [b](Request& req, ResponseWriter& w) { b.HandleReorder(req, w); });
  api.Patch("/browser-bookmarks/:id",
            [b](Request& req, ResponseWriter& w) { b.HandleUpdateTitle(req, w); });
  api.Delete("/browser-bookmarks/:id",
             [b](Request& req, ResponseWriter& w) { b.HandleDelete(req, w); });
}

routes::FeatureRoutes Routes(BrowserBookmarks handler) {
  return routes::BindRoutes(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::browserbookmarks
