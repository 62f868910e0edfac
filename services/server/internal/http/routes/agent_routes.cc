// The agent routes of a project: its document tool approvals, its selection cards, and the
// two retired document-operation routes, which answer 503.
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::internal {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterAgentRoutes(httpserver::RouteGroup& project, const Handlers& handlers) {
  if (handlers.document_tool_approvals) {
    const workspace::DocumentToolApprovals ap = *handlers.document_tool_approvals;
    project.Get(
        "/agent/document-tool-approvals/:approvalId",
        [ap](Request& req, ResponseWriter& w) { ap.HandleGetDocumentToolApproval(req, w); });
    project.Get("/agent/document-tool-approvals", [ap](Request& req, ResponseWriter& w) {
      ap.HandleListDocumentToolApprovals(req, w);
    });
    project.Post(
        "/agent/document-tool-approvals/:approvalId/decision",
        [ap](Request& req, ResponseWriter& w) { ap.HandleDecideDocumentToolApproval(req, w); });
  }
  if (handlers.agent_selections) {
    const workspace::AgentSelections sel = *handlers.agent_selections;
    project.Get("/agent/selections",
                [sel](Request& req, ResponseWriter& w) { sel.HandleListAgentSelections(req, w); });
    project.Get("/agent/selections/:selectionId",
                [sel](Request& req, ResponseWriter& w) { sel.HandleGetAgentSelection(req, w); });
    project.Post("/agent/selections/:selectionId/decision", [sel](Request& req, ResponseWriter& w) {
      sel.HandleDecideAgentSelection(req, w);
    });
  }
  if (handlers.document_operations) {
    const workspace::DocumentOperations ops = *handlers.document_operations;
    project.Post("/agent/document-operations",
                 [ops](Request& req, ResponseWriter& w) { ops.HandleDocumentOperations(req, w); });
    project.Post("/agent/document-operations/test", [ops](Request& req, ResponseWriter& w) {
      ops.HandleTestDocumentOperations(req, w);
    });
  }
}

}  // namespace pluvo::http::routes::internal
