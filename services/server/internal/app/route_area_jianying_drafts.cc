#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/documents/jianying_draft.h"

namespace pluvo::app {

http::router::AreaBuilder JianyingDraftRouteArea(
    std::shared_ptr<const service::jianyingdraft::Service> drafts) {
  return [drafts](http::router::Handlers& handlers) {
    if (drafts) handlers.jianying_draft = http::documents::NewJianyingDraft(drafts);
  };
}

}  // namespace pluvo::app
