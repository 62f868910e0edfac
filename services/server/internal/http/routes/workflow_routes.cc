// The workflow table of the API group: canvases with their task links, the flow catalogue,
// flow snapshots and flow runs. None carries a project id in its path, so the read-only
// guard leaves them to the services' project write guard.
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::internal {

using httpserver::Request;
using httpserver::ResponseWriter;

// Binds two independent halves of the table, each only when the bag holds its handler set. With
// one absent, its paths stay unbound and get the no-route answer, while the other half still
// works.
void RegisterWorkflowRoutes(httpserver::RouteGroup& api, const Handlers& handlers) {
  if (handlers.workflow_documents) {
    // Copied out of the bag, and copied again into each lambda, so the routes keep working without
    // a reference to the handlers argument after this function returns.
    const workflow::WorkflowDocuments d = *handlers.workflow_documents;
    api.Get("/workflow-documents",
            [d](Request& req, ResponseWriter& w) { d.HandleListWorkflowDocuments(req, w); });
    api.Post("/workflow-documents",
             [d](Request& req, ResponseWriter& w) { d.HandleCreateWorkflowDocument(req, w); });
    api.Get("/workflow-documents/:documentId",
            [d](Request& req, ResponseWriter& w) { d.HandleGetWorkflowDocument(req, w); });
    // PUT and DELETE share the pattern of the GET above; the method alone picks the handler, so
    // the parameter name has to stay documentId for them all.
    api.Put("/workflow-documents/:documentId",
            [d](Request& req, ResponseWriter& w) { d.HandlePutWorkflowDocument(req, w); });
    api.Delete("/workflow-documents/:documentId",
               [d](Request& req, ResponseWriter& w) { d.HandleDeleteWorkflowDocument(req, w); });
    api.Get("/workflow-documents/:documentId/task-links",
            [d](Request& req, ResponseWriter& w) { d.HandleListWorkflowTaskLinks(req, w); });
    api.Post("/workflow-documents/:documentId/task-links",
             [d](Request& req, ResponseWriter& w) { d.HandleCreateWorkflowTaskLink(req, w); });
  }
  // Checked on its own, not as an else branch: a bag may hold both sets, one of them or neither.
  if (handlers.flows) {
    const workflow::Flows f = *handlers.flows;
    api.Get("/flows", [f](Request& req, ResponseWriter& w) { f.HandleListFlows(req, w); });
    api.Post("/flow-snapshots",
             [f](Request& req, ResponseWriter& w) { f.HandleCreateFlowSnapshot(req, w); });
    api.Get("/flow-snapshots/:snapshotId",
            [f](Request& req, ResponseWriter& w) { f.HandleGetFlowSnapshot(req, w); });
    api.Get("/flow-runs", [f](Request& req, ResponseWriter& w) { f.HandleListFlowRuns(req, w); });
    api.Post("/flow-runs", [f](Request& req, ResponseWriter& w) { f.HandleCreateFlowRun(req, w); });
    api.Get("/flow-runs/:runId",
            [f](Request& req, ResponseWriter& w) { f.HandleGetFlowRun(req, w); });
    // Confirm and reroll name both the run and the stage in the path, while cancel below acts on
    // the whole run and has no stage parameter.
    api.Post("/flow-runs/:runId/stages/:stageId/confirm",
             [f](Request& req, ResponseWriter& w) { f.HandleConfirmFlowRunStage(req, w); });
    api.Post("/flow-runs/:runId/stages/:stageId/reroll",
             [f](Request& req, ResponseWriter& w) { f.HandleRerollFlowRunStage(req, w); });
    api.Post("/flow-runs/:runId/cancel",
             [f](Request& req, ResponseWriter& w) { f.HandleCancelFlowRun(req, w); });
  }
}

}  // namespace pluvo::http::routes::internal
