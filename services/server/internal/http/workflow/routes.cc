/*
 * Binds the workflow document and flow handlers to their paths on the API group. A handler goes
 * through Routes, which pairs it with the matching RegisterRoutes overload; that overload puts one
 * small closure on the group per method and path. The closures pass request and response straight
 * on, so reading parameters, checking input and answering are left to the handler methods.
 */
#include "services/server/internal/http/workflow/routes.h"

#include <utility>

namespace pluvo::http::workflow {

using httpserver::Request;
using httpserver::ResponseWriter;

// The closures own copies of the handler, so the reference passed in need not outlive this call.
// The copies are const, which means a method bound here has to be const.
void RegisterRoutes(routes::APIGroups& groups, const WorkflowDocuments& handler) {
  const WorkflowDocuments d = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Get("/workflow-documents",
          [d](Request& req, ResponseWriter& w) { d.HandleListWorkflowDocuments(req, w); });
  api.Post("/workflow-documents",
           [d](Request& req, ResponseWriter& w) { d.HandleCreateWorkflowDocument(req, w); });
  api.Get("/workflow-documents/:documentId",
          [d](Request& req, ResponseWriter& w) { d.HandleGetWorkflowDocument(req, w); });
  api.Put("/workflow-documents/:documentId",
          [d](Request& req, ResponseWriter& w) { d.HandlePutWorkflowDocument(req, w); });
  api.Delete("/workflow-documents/:documentId",
             [d](Request& req, ResponseWriter& w) { d.HandleDeleteWorkflowDocument(req, w); });
  api.Get("/workflow-documents/:documentId/task-links",
          [d](Request& req, ResponseWriter& w) { d.HandleListWorkflowTaskLinks(req, w); });
  api.Post("/workflow-documents/:documentId/task-links",
           [d](Request& req, ResponseWriter& w) { d.HandleCreateWorkflowTaskLink(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const Flows& handler) {
  const Flows f = handler;
  httpserver::RouteGroup& api = groups.api;
  api.Get("/flows", [f](Request& req, ResponseWriter& w) { f.HandleListFlows(req, w); });
  api.Post("/flow-snapshots",
           [f](Request& req, ResponseWriter& w) { f.HandleCreateFlowSnapshot(req, w); });
  api.Get("/flow-snapshots/:snapshotId",
          [f](Request& req, ResponseWriter& w) { f.HandleGetFlowSnapshot(req, w); });
  api.Get("/flow-runs", [f](Request& req, ResponseWriter& w) { f.HandleListFlowRuns(req, w); });
  api.Post("/flow-runs", [f](Request& req, ResponseWriter& w) { f.HandleCreateFlowRun(req, w); });
  api.Get("/flow-runs/:runId",
          [f](Request& req, ResponseWriter& w) { f.HandleGetFlowRun(req, w); });
  // This path carries two parameters: "/flow-runs/r1/stages/s2/confirm" gives runId "r1" and
  // stageId "s2".
  api.Post("/flow-runs/:runId/stages/:stageId/confirm",
           [f](Request& req, ResponseWriter& w) { f.HandleConfirmFlowRunStage(req, w); });
  api.Post("/flow-runs/:runId/stages/:stageId/reroll",
           [f](Request& req, ResponseWriter& w) { f.HandleRerollFlowRunStage(req, w); });
  api.Post("/flow-runs/:runId/cancel",
           [f](Request& req, ResponseWriter& w) { f.HandleCancelFlowRun(req, w); });
}

// Each names its own handler type: RegisterRoutes is overloaded.
routes::FeatureRoutes Routes(WorkflowDocuments handler) {
  // The explicit template argument fixes the function type BindRoutes expects, which is what lets
  // the compiler choose one overload behind &RegisterRoutes.
  return routes::BindRoutes<WorkflowDocuments>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(Flows handler) {
  return routes::BindRoutes<Flows>(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::workflow
