// ApprovalGate: what the document service asks of the document-tool approvals before an
// agent's document change is applied: to record an approval request and to wait for the
// user's decision. The workspace state service hands the approval service in as the gate.
//
//   auto approvals = approvals::NewService(repos.approvals, init_error);
//   auto docs = documents::NewService(dir, repos.workspace, approvals, init_error);
//   docs->approval_gate();   // the same approval service
//
// The operations arrive together with the document tools that raise approvals; until then
// the document service only keeps the gate it was built with.
#pragma once

namespace pluvo::service::documents {

class ApprovalGate {
 public:
  virtual ~ApprovalGate() = default;
};

}  // namespace pluvo::service::documents
