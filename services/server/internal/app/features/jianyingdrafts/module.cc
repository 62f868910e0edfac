#include "services/server/internal/app/features/jianyingdrafts/module.h"

#include <memory>

#include "services/server/internal/app/generation/module/module.h"
#include "services/server/internal/http/documents/jianying_draft.h"
#include "services/server/internal/http/documents/jianying_draft_routes.h"
#include "services/server/internal/service/jianyingdraft/service.h"

namespace pluvo::app::jianyingmodule {

Result<Feature> Start(const ApplicationAssembly& shared, const kernel::ModuleContext&) {
  std::shared_ptr<const service::jianyingdraft::Service> drafts =
      shared.generation_module ? shared.generation_module->JianyingDraft : nullptr;
  return Feature{.routes = [drafts](http::router::Handlers& handlers) {
    if (!drafts) return;
    handlers.feature_routes.push_back(
        http::documents::JianyingDraftRoutes(http::documents::NewJianyingDraft(drafts)));
  }};
}

}  // namespace pluvo::app::jianyingmodule
