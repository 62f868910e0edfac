// DocumentToolApprovals: the handlers through which the web client lists a project's
// pending document tool approvals, reads one and approves or rejects it. The store is not
// scoped by account, so the web target's gate keeps these routes closed.
//
//   DocumentToolApprovals group = NewDocumentToolApprovals(state->Approvals(),
//                                                          repository::IsRecordNotFound);
//   project.Get("/agent/document-tool-approvals", [group](auto& req, auto& w) {
//     group.HandleListDocumentToolApprovals(req, w);
//   });
#pragma once

#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/documents/workspace_errors.h"
#include "services/server/internal/service/approvals/service.h"

namespace pluvo::http::documents {

class DocumentToolApprovals {
 public:
  DocumentToolApprovals(std::shared_ptr<service::approvals::DocumentToolApprovalStore> store,
                        ErrorPredicate is_not_found);

  // GET /agent/document-tool-approvals: the pending ones, oldest first.
  void HandleListDocumentToolApprovals(httpserver::Request& req,
                                       httpserver::ResponseWriter& w) const;
  // GET /agent/document-tool-approvals/:approvalId; 404 "确认请求不存在" when missing.
  void HandleGetDocumentToolApproval(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /agent/document-tool-approvals/:approvalId/decision: the service's refusals 400
  // with their text, a missing approval 404, a store failure 500 "internal error".
  void HandleDecideDocumentToolApproval(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<service::approvals::DocumentToolApprovalStore> store_;
  ErrorPredicate is_not_found_;
};

[[nodiscard]] DocumentToolApprovals NewDocumentToolApprovals(
    std::shared_ptr<service::approvals::DocumentToolApprovalStore> store,
    ErrorPredicate is_not_found);

}  // namespace pluvo::http::documents
