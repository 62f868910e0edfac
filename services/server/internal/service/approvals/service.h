// approvals::Service: the document tool approvals of one workspace. An agent's tool
// creates an approval and waits; the user lists the pending ones, reads one and approves
// or rejects it. An approved "delete_document" with a document id runs the installed
// executor (the document deletion) before it is final, at most once: the decision claims
// the row as "applying" first and finishes it "approved" or "failed". The service is the
// document service's approval gate and the store of the approval handlers; it is built
// over the approval repository, and a problem becomes its initialisation error, which
// every operation reports.
//
//   auto approvals = approvals::NewService(repos.approvals, init_error);
//   approvals->SetExecutor([docs](const Context& ctx, const DocumentToolApprovalRecord& r) {
//     return documents::ApplyApprovalEffect(*docs, ctx, r);
//   });
//   PLUVO_ASSIGN_OR_RETURN(auto decided, approvals->DecideDocumentToolApproval(
//                                            ctx, project, id, "approved", std::nullopt));
//
// Creation and decision run under the service's lock, which stays held while the
// executor deletes the document (so the approval lock comes before the document lock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/documents/repositories.h"
#include "services/server/internal/service/approvals/run_decision_guard.h"
#include "services/server/internal/service/documents/approval_gate.h"
#include "services/server/internal/service/documents/approval_records.h"

namespace pluvo::service::approvals {

using documents::DocumentToolApprovalDecisionPayload;
using documents::DocumentToolApprovalRecord;
using documents::DocumentToolApprovalRequest;

// Every refusal meant for the user wraps it (its own text unchanged); storage failures
// do not.
inline const Error ErrApprovalRefused =
    Sentinel("document tool approval refused", ErrorKind::kInvalidInput);
[[nodiscard]] bool IsApprovalRefusal(const Error& err);

// What an approved deletion does; its result keys are written over the decision payload.
using ApprovalExecutor =
    std::function<Result<json::Value>(const Context&, const DocumentToolApprovalRecord&)>;

// What the approval endpoints need; the service implements it.
class DocumentToolApprovalStore {
 public:
  virtual ~DocumentToolApprovalStore() = default;
  [[nodiscard]] virtual Result<DocumentToolApprovalRecord> DecideDocumentToolApproval(
      const Context& ctx, std::string_view project_id, std::string_view approval_id,
      std::string_view decision,
      const std::optional<DocumentToolApprovalDecisionPayload>& payload) = 0;
  [[nodiscard]] virtual Result<std::optional<DocumentToolApprovalRecord>> GetDocumentToolApproval(
      const Context& ctx, std::string_view project_id, std::string_view approval_id) const = 0;
  [[nodiscard]] virtual Result<std::vector<DocumentToolApprovalRecord>>
  ListPendingDocumentToolApprovals(const Context& ctx, std::string_view project_id) const = 0;
};

class Service : public documents::ApprovalGate, public DocumentToolApprovalStore {
 public:
  // Without an initialisation error and without a repository the initialisation error
  // becomes "document tool approval repository is nil".
  Service(std::shared_ptr<repository::documents::DocumentToolApprovalRepository> repository,
          Error init_error);

  const Error& InitErr() const { return init_error_; }
  const std::shared_ptr<repository::documents::DocumentToolApprovalRepository>& repository() const {
    return repository_;
  }

  // Installed while the workspace is composed and when the agent module starts.
  void SetExecutor(ApprovalExecutor executor);
  void SetRunDecisionGuard(std::shared_ptr<const RunDecisionGuard> guard);

  // A new "pending" approval. Session and run ids come both or not at all, and a deletion
  // for a run names the version it expects ("审批需要完整的任务归属和文档版本"); an empty
  // request id becomes "doc-tool-" and 16 hex digits, the approval id "approval-" and 16.
  [[nodiscard]] Result<DocumentToolApprovalRecord> CreateDocumentToolApproval(
      const Context& ctx, std::string_view project_id,
      const DocumentToolApprovalRequest& request) override;
  // Reads the approval at once and then every poll interval (500 ms when not positive)
  // until it is neither "pending" nor "applying"; the context's error when ctx ends first,
  // the record-not-found error when the approval disappears.
  [[nodiscard]] Result<DocumentToolApprovalRecord> WaitForDocumentToolApproval(
      const Context& ctx, std::string_view project_id, std::string_view approval_id,
      std::chrono::milliseconds poll_interval) override;

  // The cleaned project's pending approvals, oldest first.
  [[nodiscard]] Result<std::vector<DocumentToolApprovalRecord>> ListPendingDocumentToolApprovals(
      const Context& ctx, std::string_view project_id) const override;
  // nullopt when there is no such approval.
  [[nodiscard]] Result<std::optional<DocumentToolApprovalRecord>> GetDocumentToolApproval(
      const Context& ctx, std::string_view project_id, std::string_view approval_id) const override;
  // "approved" or "rejected" (exactly). An approval already approved or rejected answers
  // unchanged; one "applying" or "failed" is refused, so the effect never runs twice; a
  // missing one gives the storage layer's record-not-found error.
  [[nodiscard]] Result<DocumentToolApprovalRecord> DecideDocumentToolApproval(
      const Context& ctx, std::string_view project_id, std::string_view approval_id,
      std::string_view decision,
      const std::optional<DocumentToolApprovalDecisionPayload>& payload) override;

 private:
  Result<DocumentToolApprovalRecord> ReadUnlocked(const Context& ctx, std::string_view project_id,
                                                  std::string_view approval_id) const;
  Result<DocumentToolApprovalRecord> DecidePendingUnlocked(
      const Context& ctx, const DocumentToolApprovalRecord& current, std::string_view decision,
      const std::optional<DocumentToolApprovalDecisionPayload>& payload);

  std::shared_ptr<repository::documents::DocumentToolApprovalRepository> repository_;
  Error init_error_;
  mutable std::shared_mutex mu_;
  ApprovalExecutor executor_;
  std::shared_ptr<const RunDecisionGuard> guard_;
};

// Never null.
[[nodiscard]] std::shared_ptr<Service> NewService(
    std::shared_ptr<repository::documents::DocumentToolApprovalRepository> repository,
    Error init_error);

}  // namespace pluvo::service::approvals
