#include "services/server/internal/http/assets/routes.h"

#include <utility>

namespace pluvo::http::assets {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const BrowserDownloads& handler) {
  const BrowserDownloads b = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Put("/desktop-transfers/:id",
          [b](Request& req, ResponseWriter& w) { b.HandleTransfer(req, w); },
          {.receives_body = true});
  api.Get("/browser-downloads", [b](Request& req, ResponseWriter& w) { b.HandleList(req, w); });
  api.Put("/browser-downloads/:id",
          [b](Request& req, ResponseWriter& w) { b.HandlePrepare(req, w); });
  api.Post("/browser-downloads/:id/import",
           [b](Request& req, ResponseWriter& w) { b.HandleImport(req, w); });
  api.Delete("/browser-downloads/:id",
             [b](Request& req, ResponseWriter& w) { b.HandleDelete(req, w); });
}

routes::FeatureRoutes Routes(BrowserDownloads handler) {
  return routes::BindRoutes(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::assets
