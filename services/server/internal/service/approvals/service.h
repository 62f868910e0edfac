// approvals::Service: the document-tool approvals of one workspace, the gate the document
// service asks before an agent's document change is applied. It is built over the
// approval repository; a problem becomes its initialisation error, which every operation
// reports.
//
//   auto approvals = approvals::NewService(repos.approvals, init_error);
//   if (Error err = approvals->InitErr()) return err;
//   auto docs = documents::NewService(dir, repos.workspace, approvals, init_error);
//
// Listing, deciding and waiting for approvals arrive with the document tools.
#pragma once

#include <memory>

#include "packages/base/error.h"
#include "services/server/internal/repository/documents/repositories.h"
#include "services/server/internal/service/documents/approval_gate.h"

namespace pluvo::service::approvals {

class Service : public documents::ApprovalGate {
 public:
  // Without an initialisation error and without a repository the initialisation error
  // becomes "document tool approval repository is nil".
  Service(std::shared_ptr<repository::documents::DocumentToolApprovalRepository> repository,
          Error init_error);

  const Error& InitErr() const { return init_error_; }
  const std::shared_ptr<repository::documents::DocumentToolApprovalRepository>& repository() const {
    return repository_;
  }

 private:
  std::shared_ptr<repository::documents::DocumentToolApprovalRepository> repository_;
  Error init_error_;
};

// Never null.
[[nodiscard]] std::shared_ptr<Service> NewService(
    std::shared_ptr<repository::documents::DocumentToolApprovalRepository> repository,
    Error init_error);

}  // namespace pluvo::service::approvals
