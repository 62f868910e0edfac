/*
 * Stores document tool approvals and moves them between statuses with conditional updates. A
 * decision changes a row only while it is pending, and a finish only while it is applying, so the
 * affected row count tells the caller whether it won. An effect that must run once goes from
 * pending to applying, is carried out by the caller that got true, and is then finished. Each
 * method first checks that a database handle is present and returns an error if not.
 */
#include "services/server/internal/repository/documents/approval_repository.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::documents {
namespace {

constexpr std::string_view kApprovalRepositoryMissingDB =
    "document tool approval repository is not configured";

// The trailing space matters: callers append their WHERE clause directly to this text.
std::string SelectApprovals() {
  return "SELECT " + ColumnList<DocumentToolApprovalModel>() + " FROM document_tool_approvals ";
}

}  // namespace

Result<std::vector<DocumentToolApprovalModel>>
DocumentToolApprovalRepository::ListPendingDocumentToolApprovals(
    const Context& ctx, std::string_view project_id) const {
  if (!db_) return Error(std::string(kApprovalRepositoryMissingDB));
  // The id breaks ties between approvals created at the same instant, so the order stays the same
  // from call to call.
  Result<std::vector<DocumentToolApprovalModel>> rows = db_->Select<DocumentToolApprovalModel>(
      ctx, SelectApprovals() + "WHERE project_id = ? AND status = ? ORDER BY created_at ASC, id",
      strings::TrimSpaceCopy(project_id), kApprovalPending);
  if (!rows.ok()) return Errorf("listing document tool approvals: %w", rows.error());
  return rows;
}

Error DocumentToolApprovalRepository::CreateDocumentToolApproval(
    const Context& ctx, const DocumentToolApprovalModel& row) const {
  if (!db_) return Error(std::string(kApprovalRepositoryMissingDB));
  // The statement text does not depend on the row, so it is built on the first call and reused;
  // just the arguments differ.
  static const std::string kInsert =
      InsertSQL<DocumentToolApprovalModel>("document_tool_approvals", 1);
  sqldb::Args args;
  AppendInsertArgs(row, &args);
  if (Error err = db_->ExecArgs(ctx, kInsert, std::move(args)).error()) {
    return Errorf("creating document tool approval: %w", err);
  }
  return Error();
}

Result<bool> DocumentToolApprovalRepository::DecidePendingDocumentToolApproval(
    const Context& ctx, std::string_view project_id, std::string_view approval_id,
    std::string_view status, std::string_view decided_at,
    std::string_view decision_payload_json) const {
  if (!db_) return Error(std::string(kApprovalRepositoryMissingDB));
  // An unreadable decision time leaves this empty and the column is written as null, but the
  // decision itself still goes through.
  std::optional<Time> when;
  if (const Time parsed = domain::TimeFromString(decided_at); !parsed.IsZero()) when = parsed;
  std::string sql = "UPDATE document_tool_approvals SET status = ?, decided_at = ?";
  sqldb::Args args = {sqldb::ToValue(strings::TrimSpaceCopy(status)), sqldb::ToValue(when)};
  // A blank payload leaves the stored one alone. Otherwise the text is stored as given, since
  // trimming serves just this test. The clause and its argument are added together, before the
  // WHERE arguments, to keep the placeholders in step.
  if (!strings::TrimSpace(decision_payload_json).empty()) {
    sql += ", decision_payload_json = ?";
    args.push_back(sqldb::ToValue(std::string(decision_payload_json)));
  }
  sql += " WHERE project_id = ? AND id = ? AND status = ?";
  args.push_back(sqldb::ToValue(strings::TrimSpaceCopy(project_id)));
  args.push_back(sqldb::ToValue(strings::TrimSpaceCopy(approval_id)));
  args.push_back(sqldb::ToValue(std::string(kApprovalPending)));
  // The update re-checks the pending status itself, so a serialization failure against a
  // concurrent decision is tried again: the loser then finds nothing pending.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    // args is passed without a move because a later attempt needs it again. Zero affected rows is
    // a normal false: the id is unknown in this project or the approval was already decided.
    Result<sqldb::ExecResult> res = db_->ExecArgs(ctx, sql, args);
    if (res.ok()) return res->rows_affected > 0;
    // The fifth failure, a finished context or an error that a retry cannot cure ends the loop, so
    // it runs at most five times.
    if (attempt == kAttempts || ctx.Done() || !IsRetryableTransactionError(res.error())) {
      return Errorf("deciding document tool approval: %w", res.error());
    }
  }
}

Result<DocumentToolApprovalModel> DocumentToolApprovalRepository::GetDocumentToolApproval(
    const Context& ctx, std::string_view project_id, std::string_view approval_id) const {
  if (!db_) return Error(std::string(kApprovalRepositoryMissingDB));
  Result<DocumentToolApprovalModel> row = db_->Get<DocumentToolApprovalModel>(
      ctx, SelectApprovals() + "WHERE project_id = ? AND id = ?",
      strings::TrimSpaceCopy(project_id), strings::TrimSpaceCopy(approval_id));
  // Not found is passed on unwrapped, as callers may treat it as an ordinary answer; other errors
  // gain the context text.
  if (!row.ok() && !Is(row.error(), sqldb::ErrRecordNotFound())) {
    return Errorf("getting document tool approval: %w", row.error());
  }
  return row;
}

// The ids and the status are bound as given, without the trimming done when deciding, so they must
// match the stored text exactly.
Error DocumentToolApprovalRepository::FinishDocumentToolApproval(
    const Context& ctx, std::string_view project_id, std::string_view approval_id,
    std::string_view status, std::string_view decision_payload_json) const {
  if (!db_) return Error(std::string(kApprovalRepositoryMissingDB));
  Result<sqldb::ExecResult> res =
      db_->Exec(ctx,
                "UPDATE document_tool_approvals SET status = ?, decision_payload_json = ? "
                "WHERE project_id = ? AND id = ? AND status = ?",
                std::string(status), std::string(decision_payload_json), std::string(project_id),
                std::string(approval_id), kApprovalApplying);
  if (!res.ok()) return res.error();
  // Zero rows means that the approval does not exist or is not applying. After one finish moves
  // applying to approved, a second one ends here and leaves the first payload in place.
  if (res->rows_affected != 1) return ErrApprovalEffectNotClaimed;
  return Error();
}

}  // namespace pluvo::repository::documents
