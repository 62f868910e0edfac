// The workflow endpoints. WorkflowDocuments serves the canvases and their task links over
// the canvas service, with strict bodies; Flows serves the flow catalogue, flow snapshots
// and flow runs over the prompt packs, the project pack scopes and the flow run service,
// with lenient bodies. Handlers decode, call one service operation and answer through the
// envelope; write protection comes from the services' project write guard.
//
//   WorkflowDocuments canvases = NewWorkflowDocuments(canvas_service);
//   Flows flows = NewFlows(prompt_packs, flow_runs, pack_scopes);
//   api.Get("/flow-runs/:runId", [flows](auto& req, auto& w) { flows.HandleGetFlowRun(req, w); });
#pragma once

#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/workflow/flow_interfaces.h"
#include "services/server/internal/service/workflow/flow_run_service.h"
#include "services/server/internal/service/workflow/workflow_document_service.h"

namespace pluvo::http::workflow {

class WorkflowDocuments {
 public:
  explicit WorkflowDocuments(std::shared_ptr<const service::workflow::WorkflowDocumentService> s)
      : service_(std::move(s)) {}

  // GET /workflow-documents?projectId=&scopeType=&scopeId=.
  void HandleListWorkflowDocuments(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /workflow-documents.
  void HandleCreateWorkflowDocument(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET, PUT and DELETE /workflow-documents/:documentId.
  void HandleGetWorkflowDocument(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePutWorkflowDocument(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDeleteWorkflowDocument(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET and POST /workflow-documents/:documentId/task-links.
  void HandleListWorkflowTaskLinks(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCreateWorkflowTaskLink(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::workflow::WorkflowDocumentService> service_;
};

class Flows {
 public:
  Flows(std::shared_ptr<const service::workflow::FlowCatalogService> catalog,
        std::shared_ptr<service::workflow::FlowRunOperations> runs,
        std::shared_ptr<const service::projectpackscope::Resolver> scopes)
      : catalog_(std::move(catalog)), runs_(std::move(runs)), scopes_(std::move(scopes)) {}

  // GET /flows?projectId=: every enabled pack's flows, or those of the project's packs.
  void HandleListFlows(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /flow-snapshots and GET /flow-snapshots/:snapshotId.
  void HandleCreateFlowSnapshot(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGetFlowSnapshot(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET and POST /flow-runs, GET /flow-runs/:runId.
  void HandleListFlowRuns(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCreateFlowRun(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGetFlowRun(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /flow-runs/:runId/stages/:stageId/confirm and .../reroll, POST /flow-runs/:runId/cancel.
  void HandleConfirmFlowRunStage(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleRerollFlowRunStage(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCancelFlowRun(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::workflow::FlowCatalogService> catalog_;
  std::shared_ptr<service::workflow::FlowRunOperations> runs_;
  std::shared_ptr<const service::projectpackscope::Resolver> scopes_;
};

[[nodiscard]] WorkflowDocuments NewWorkflowDocuments(
    std::shared_ptr<const service::workflow::WorkflowDocumentService> service);
[[nodiscard]] Flows NewFlows(std::shared_ptr<const service::workflow::FlowCatalogService> catalog,
                             std::shared_ptr<service::workflow::FlowRunOperations> runs,
                             std::shared_ptr<const service::projectpackscope::Resolver> scopes);

}  // namespace pluvo::http::workflow
