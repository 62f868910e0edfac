/*
 * Appends the draft routes to the shared feature_routes list instead of filling a slot, so routes
 * that other areas added stay in place; without a draft service nothing is appended.
 */
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/documents/jianying_draft.h"
#include "services/server/internal/http/documents/jianying_draft_routes.h"

namespace pluvo::app {

http::router::AreaBuilder JianyingDraftRouteArea(
    std::shared_ptr<const service::jianyingdraft::Service> drafts) {
  return [drafts](http::router::Handlers& handlers) {
    if (!drafts) return;
    handlers.feature_routes.push_back(
        http::documents::JianyingDraftRoutes(http::documents::NewJianyingDraft(drafts)));
  };
}

}  // namespace pluvo::app
