/*
 * Fills the two workflow slots. The document handlers need only the canvases, but the flow
 * handlers need both the catalog and the run operations, so a catalog alone leaves that slot
 * untouched. The scopes are passed along without a test.
 */
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/workflow/workflow.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::app {

http::router::AreaBuilder WorkflowRouteArea(
    std::shared_ptr<const service::workflow::WorkflowDocumentService> canvases,
    std::shared_ptr<const service::workflow::FlowCatalogService> catalog,
    std::shared_ptr<service::workflow::FlowRunOperations> runs,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes) {
  return [canvases = std::move(canvases), catalog = std::move(catalog), runs = std::move(runs),
          scopes = std::move(scopes)](http::router::Handlers& handlers) {
    if (canvases) handlers.workflow_documents = http::workflow::NewWorkflowDocuments(canvases);
    if (catalog && runs) handlers.flows = http::workflow::NewFlows(catalog, runs, scopes);
  };
}

}  // namespace pluvo::app
