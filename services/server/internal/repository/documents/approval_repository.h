// DocumentToolApprovalRepository: the document tool approvals of a project
// (`document_tool_approvals`). Every write that decides an approval names the status it
// expects to find, so concurrent or repeated decisions, also from other processes, change
// a row at most once.
//
//   DocumentToolApprovalRepository approvals(db);
//   PLUVO_TRY(approvals.CreateDocumentToolApproval(ctx, row));
//   PLUVO_ASSIGN_OR_RETURN(bool changed, approvals.DecidePendingDocumentToolApproval(
//                                            ctx, project, id, "applying", decided_at, ""));
//   if (changed) PLUVO_TRY(approvals.FinishDocumentToolApproval(ctx, project, id, "approved", p));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::documents {

// Statuses of an approval.
inline constexpr std::string_view kApprovalPending = "pending";
inline constexpr std::string_view kApprovalApproved = "approved";
inline constexpr std::string_view kApprovalRejected = "rejected";
inline constexpr std::string_view kApprovalApplying = "applying";
inline constexpr std::string_view kApprovalFailed = "failed";

// One `document_tool_approvals` row.
struct DocumentToolApprovalModel {
  std::string project_id;
  std::string id;
  std::string tool_name;
  std::string document_id;
  std::string title;
  std::string summary;
  std::string status;
  std::string request_json;
  std::string decision_payload_json;
  Time created_at;
  std::optional<Time> decided_at;

  static auto SqlColumns() {
    using M = DocumentToolApprovalModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("tool_name", &M::tool_name), sqldb::Col("document_id", &M::document_id),
        sqldb::Col("title", &M::title), sqldb::Col("summary", &M::summary),
        sqldb::Col("status", &M::status), sqldb::Col("request_json", &M::request_json),
        sqldb::Col("decision_payload_json", &M::decision_payload_json),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("decided_at", &M::decided_at));
  }
};

// Raised by FinishDocumentToolApproval when the row is no longer "applying".
inline const Error ErrApprovalEffectNotClaimed = Sentinel("approval effect is no longer claimed");

class DocumentToolApprovalRepository {
 public:
  explicit DocumentToolApprovalRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // The "pending" rows of the trimmed project id, oldest first.
  [[nodiscard]] Result<std::vector<DocumentToolApprovalModel>> ListPendingDocumentToolApprovals(
      const Context& ctx, std::string_view project_id) const;
  [[nodiscard]] Error CreateDocumentToolApproval(const Context& ctx,
                                                 const DocumentToolApprovalModel& row) const;
  // Moves a "pending" row to the trimmed status with the decision time (RFC 3339 text; none
  // when it does not read as a time) and, when the payload text is not blank, the payload.
  // False when no row was pending.
  [[nodiscard]] Result<bool> DecidePendingDocumentToolApproval(
      const Context& ctx, std::string_view project_id, std::string_view approval_id,
      std::string_view status, std::string_view decided_at,
      std::string_view decision_payload_json) const;
  // The row of the trimmed ids; the storage layer's record-not-found error itself when none.
  [[nodiscard]] Result<DocumentToolApprovalModel> GetDocumentToolApproval(
      const Context& ctx, std::string_view project_id, std::string_view approval_id) const;
  // Moves the "applying" row to its final status and payload; ErrApprovalEffectNotClaimed
  // unless exactly one row changed. A database error is returned unchanged.
  [[nodiscard]] Error FinishDocumentToolApproval(const Context& ctx, std::string_view project_id,
                                                 std::string_view approval_id,
                                                 std::string_view status,
                                                 std::string_view decision_payload_json) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::documents
