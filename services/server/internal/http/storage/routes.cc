/*
 * Puts the three storage handlers on paths of the API group.
 */
#include "services/server/internal/http/storage/routes.h"

namespace pluvo::http::storage {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const Storage& handler) {
  // The copy is what each lambda captures by value, so the routes do not depend on the caller's
  // object; all copies share one service through its shared_ptr.
  const Storage s = handler;
  groups.api.Get("/settings/storage",
                 [s](Request& req, ResponseWriter& w) { s.HandleInventory(req, w); });
  groups.api.Post("/settings/storage/preview",
                  [s](Request& req, ResponseWriter& w) { s.HandlePreview(req, w); });
  groups.api.Post("/settings/storage/cleanup",
                  [s](Request& req, ResponseWriter& w) { s.HandleCleanup(req, w); });
}

routes::FeatureRoutes Routes(Storage handler) {
  return routes::BindRoutes(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::storage
