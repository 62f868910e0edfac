/*
 * Stores selections in agent_selections and moves them from pending to a decision, and from there
 * to a single use. Each change of state is one UPDATE whose WHERE clause spells out the state it
 * must start from, so callers race in the database and learn from the changed row count whether
 * they won. A submitted generation plan or a selected action is first claimed and later completed,
 * with a fingerprint tying the two steps together. Full rows are read through
 * NormalizeAgentSelection, except in AccountSelections, which returns them as stored.
 */
#include "services/server/internal/repository/agents/selection_repository.h"

#include <algorithm>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::agents {
namespace {

// Returned in place of dereferencing a null handle.
constexpr std::string_view kSelectionRepositoryMissingDB =
    "agent selection repository is not configured";
constexpr int kDefaultSelectionListLimit = 20;
// A row may still be decided or claimed while its deadline is unset or ahead of now.
constexpr std::string_view kNotDue = " AND (expires_at IS NULL OR expires_at > ?)";

// The text ends in a space so that callers can append their WHERE directly. Taking the columns
// from the model keeps the query in step with the fields it is read into.
std::string SelectAgentSelections() {
  return "SELECT " + ColumnList<AgentSelectionModel>() + " FROM agent_selections ";
}

std::string Trim(std::string_view text) { return strings::TrimSpaceCopy(text); }

// The zero time of an unreadable text is stored as null, the unset time.
std::optional<Time> DecisionTime(std::string_view text) {
  const Time parsed = domain::TimeFromString(text);
  if (parsed.IsZero()) return std::nullopt;
  return parsed;
}

// Zero and negative limits mean the default, so 0 and -3 both give 20. A positive limit passes
// unchanged, however large: 500 stays 500.
int ListLimit(int limit) { return limit > 0 ? limit : kDefaultSelectionListLimit; }

// Runs a query over full rows and fills the blanks of each. An empty what returns the database
// error without a prefix, as FindActionConfirmation wants it.
Result<std::vector<AgentSelectionModel>> SelectNormalized(const Context& ctx, sqldb::Handle& db,
                                                          std::string_view what,
                                                          const std::string& sql,
                                                          sqldb::Args args) {
  Result<std::vector<AgentSelectionModel>> rows =
      SelectArgs<AgentSelectionModel>(ctx, db, sql, std::move(args));
  if (!rows.ok()) {
    if (what.empty()) return rows.error();
    return Errorf("%s: %w", what, rows.error());
  }
  for (AgentSelectionModel& row : *rows) row = NormalizeAgentSelection(std::move(row));
  return rows;
}

Result<int64_t> ExecCount(const Context& ctx, sqldb::Handle& db, std::string_view what,
                          std::string_view sql, sqldb::Args args) {
  Result<sqldb::ExecResult> res = db.ExecArgs(ctx, sql, std::move(args));
  if (!res.ok()) return Errorf("%s: %w", what, res.error());
  return res->rows_affected;
}

// For updates that name one id. False says only that no row was in the required state; it does not
// tell a missing row from one already claimed or past its deadline.
Result<bool> ExecOne(const Context& ctx, sqldb::Handle& db, std::string_view what,
                     std::string_view sql, sqldb::Args args) {
  PLUVO_ASSIGN_OR_RETURN(int64_t changed, ExecCount(ctx, db, what, sql, std::move(args)));
  return changed == 1;
}

}  // namespace

// Fills blank fields on the way in and on the way out, so rows stored with blanks read the same as
// new ones. With a blank submission_owner, the kind "generation_plan" gives "agent_mcp" and any
// other kind gives "none". A value that is not blank is kept as it is, surrounding spaces
// included.
AgentSelectionModel NormalizeAgentSelection(AgentSelectionModel row) {
  if (strings::TrimSpace(row.retention_mode).empty()) row.retention_mode = "ephemeral";
  if (strings::TrimSpace(row.submission_owner).empty()) {
    row.submission_owner = strings::TrimSpace(row.kind) == "generation_plan" ? "agent_mcp" : "none";
  }
  return row;
}

Result<int64_t> SupersedePendingAgentSelectionsByWorkflow(const Context& ctx, sqldb::Handle& db,
                                                          std::string_view project_id,
                                                          std::string_view workflow_id,
                                                          std::string_view reason,
                                                          std::string_view superseded_by_version,
                                                          Time at) {
  // The time is bound twice, as the decision and as the superseding. Only pending rows change, so
  // an earlier decision survives a new workflow version, while a pending row past its deadline is
  // superseded like the others.
  return ExecCount(ctx, db, "superseding pending agent selections by workflow",
                   "UPDATE agent_selections SET status = 'superseded', decided_at = ?, "
                   "superseded_at = ?, superseded_reason = ?, superseded_by_version = ? "
                   "WHERE project_id = ? AND workflow_id = ? AND status = 'pending'",
                   sqldb::MakeArgs(at, at, Trim(reason), Trim(superseded_by_version),
                                   Trim(project_id), Trim(workflow_id)));
}

Result<AgentSelectionModel> AgentSelectionRepository::GetAgentSelection(const Context& ctx,
                                                                        std::string_view project_id,
                                                                        std::string_view id) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  Result<AgentSelectionModel> row = db_->Get<AgentSelectionModel>(
      ctx, SelectAgentSelections() + "WHERE project_id = ? AND id = ?", Trim(project_id), Trim(id));
  if (!row.ok()) {
    // A missing row is an ordinary outcome and goes back without the prefix that other failures
    // get.
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return row.error();
    return Errorf("getting agent selection: %w", row.error());
  }
  return NormalizeAgentSelection(std::move(row).value());
}

Result<AgentSelectionModel> AgentSelectionRepository::FindActionConfirmation(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view run_id, std::string_view kind, std::string_view action_fingerprint) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // The CASE puts claimed rows before unclaimed ones, and the newest first within each group. A
  // confirmation claimed at 10:00 therefore wins over an unclaimed one created at 10:05, so a
  // caller learns that the action was already used. The arguments are compared as given, without
  // the trimming done in GetAgentSelection.
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<AgentSelectionModel> rows,
      SelectNormalized(ctx, *db_, "",
                       SelectAgentSelections() +
                           "WHERE project_id = ? AND session_id = ? AND run_id = ? AND kind = ? "
                           "AND action_fingerprint = ? ORDER BY CASE WHEN action_claimed_at IS "
                           "NULL THEN 1 ELSE 0 END, created_at DESC, id DESC LIMIT 1",
                       sqldb::MakeArgs(project_id, session_id, run_id, kind, action_fingerprint)));
  if (rows.empty()) return sqldb::ErrRecordNotFound();
  return std::move(rows.front());
}

Result<std::vector<AgentSelectionModel>> AgentSelectionRepository::ListPendingAgentSelections(
    const Context& ctx, std::string_view project_id) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // The deadline is not looked at, so an overdue selection is listed until something expires it.
  return SelectNormalized(
      ctx, *db_, "listing agent selections",
      SelectAgentSelections() +
          "WHERE project_id = ? AND status = 'pending' ORDER BY created_at ASC, id",
      sqldb::MakeArgs(Trim(project_id)));
}

Result<std::vector<AgentSelectionModel>> AgentSelectionRepository::ListAgentSelectionsByRun(
    const Context& ctx, std::string_view project_id, std::string_view run_id, int limit) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // Newest first, so the limit cuts off the oldest selections of the run.
  return SelectNormalized(ctx, *db_, "listing agent selections by run",
                          SelectAgentSelections() +
                              "WHERE project_id = ? AND run_id = ? ORDER BY created_at DESC, id "
                              "DESC LIMIT ?",
                          sqldb::MakeArgs(Trim(project_id), Trim(run_id), ListLimit(limit)));
}

Result<std::vector<AgentSelectionModel>>
AgentSelectionRepository::ListDecidedAgentSelectionsBySession(const Context& ctx,
                                                              std::string_view project_id,
                                                              std::string_view session_id,
                                                              int limit) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // Both engines put a decision without a time last (they sort nulls differently).
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<AgentSelectionModel> rows,
      SelectNormalized(ctx, *db_, "listing decided agent selections by session",
                       SelectAgentSelections() +
                           "WHERE project_id = ? AND session_id = ? AND status IN ('selected', "
                           "'custom', 'submitted') ORDER BY CASE WHEN decided_at IS NULL THEN 1 "
                           "ELSE 0 END, decided_at DESC, id DESC LIMIT ?",
                       sqldb::MakeArgs(Trim(project_id), Trim(session_id), ListLimit(limit))));
  // The query sorts newest first so that the limit keeps the latest decisions, and the reversal
  // hands them back in the order they were made. With decisions at 1, 2 and 3 and a limit of 2,
  // the query gives 3, 2 and the caller gets 2, 3. Rows without a decision time are the first to
  // be cut by the limit, and those that remain lead the result.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

Result<std::vector<AgentSelectionModel>> AgentSelectionRepository::AccountSelections(
    const Context& ctx, std::string_view account_id, std::string_view project_id,
    std::string_view id) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // Access goes through the session: a selection counts as the account's when the account owns its
  // session. The second test on owner_account_id keeps a blank account id from matching sessions
  // that have no owner.
  std::string sql = SelectAgentSelections() +
                    "WHERE project_id = ? AND session_id IN (SELECT session_id FROM "
                    "agent_sessions WHERE owner_account_id = ? AND owner_account_id <> '')";
  // Values are bound by position, so the project comes before the account, as in the text above,
  // and the optional id must be appended last.
  sqldb::Args args = {sqldb::ToValue(std::string(project_id)),
                      sqldb::ToValue(std::string(account_id))};
  // Asking for one id finds the selection in any status, so a decided one can still be read.
  // Without an id only pending ones are listed.
  if (const std::string wanted = Trim(id); !wanted.empty()) {
    sql += " AND id = ?";
    args.push_back(sqldb::ToValue(wanted));
  } else {
    sql += " AND status = 'pending'";
  }
  sql += " ORDER BY created_at ASC, id";
  return SelectArgs<AgentSelectionModel>(ctx, *db_, sql, std::move(args));
}

Result<std::vector<AgentSelectionWindow>> AgentSelectionRepository::AgentSelectionWindows(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view run_id) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // Reads only the three times, for selections of every status in the run, oldest first.
  return SelectArgs<AgentSelectionWindow>(
      ctx, *db_,
      "SELECT created_at, decided_at, expires_at FROM agent_selections WHERE project_id = ? AND "
      "session_id = ? AND run_id = ? ORDER BY created_at ASC, id",
      sqldb::MakeArgs(Trim(project_id), Trim(session_id), Trim(run_id)));
}

Error AgentSelectionRepository::CreateAgentSelection(const Context& ctx,
                                                     const AgentSelectionModel& selection) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // The defaults go into a copy. The caller's selection stays as it was, so a created_at filled in
  // here is not seen by the caller.
  AgentSelectionModel row = NormalizeAgentSelection(selection);
  // Keeps the column readable as a JSON array when no options were given.
  if (row.options_json.empty()) row.options_json = "[]";
  if (row.created_at.IsZero()) row.created_at = Time::Now();
  sqldb::Args args;
  // The values are appended in the model's column order, which has to agree with the statement
  // built from the same model below.
  AppendInsertArgs(row, &args);
  Result<sqldb::ExecResult> res =
      db_->ExecArgs(ctx, InsertSQL<AgentSelectionModel>("agent_selections", 1), std::move(args));
  if (!res.ok()) return Errorf("creating agent selection: %w", res.error());
  return Error();
}

Result<bool> AgentSelectionRepository::DecidePendingAgentSelection(
    const Context& ctx, std::string_view project_id, std::string_view id, std::string_view status,
    Time now, std::string_view decided_at, std::string_view decision_json) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // A blank decision_json means leave the stored one alone, not clear it. Blankness is judged
  // after trimming, but a value that is kept is stored untrimmed.
  const bool keep_decision = strings::TrimSpace(decision_json).empty();
  std::string sql = "UPDATE agent_selections SET status = ?, decided_at = ?";
  // A decided_at that cannot be read does not stop the decision: the status changes and the time
  // is stored as null. The SQL and the values grow side by side from here, so a new column needs
  // its placeholder and its value at the same point in both.
  sqldb::Args args = sqldb::MakeArgs(Trim(status), DecisionTime(decided_at));
  if (!keep_decision) {
    sql += ", decision_json = ?";
    args.push_back(sqldb::ToValue(decision_json));
  }
  // Requiring pending lets only the first decision through. The deadline is exclusive: with
  // expires_at at 12:00, a decision at 11:59 counts and one at 12:00 changes nothing and returns
  // false.
  sql += " WHERE project_id = ? AND id = ? AND status = 'pending'" + std::string(kNotDue);
  for (sqldb::Value& v : sqldb::MakeArgs(Trim(project_id), Trim(id), now)) {
    args.push_back(std::move(v));
  }
  PLUVO_ASSIGN_OR_RETURN(int64_t changed,
                         ExecCount(ctx, *db_, "deciding agent selection", sql, std::move(args)));
  return changed > 0;
}

Result<int64_t> AgentSelectionRepository::CancelPendingAgentSelectionsByRun(
    const Context& ctx, std::string_view project_id, std::string_view run_id,
    std::string_view decided_at, std::string_view decision_json) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // Applies to all pending selections of the run, overdue or not. Unlike in
  // DecidePendingAgentSelection, decision_json is written as given, so a blank one replaces what
  // was stored.
  return ExecCount(
      ctx, *db_, "cancelling pending agent selections by run",
      "UPDATE agent_selections SET status = 'cancelled', decided_at = ?, "
      "decision_json = ? WHERE project_id = ? AND run_id = ? AND status = 'pending'",
      sqldb::MakeArgs(DecisionTime(decided_at), decision_json, Trim(project_id), Trim(run_id)));
}

Result<int64_t> AgentSelectionRepository::ExpirePendingAgentSelectionsByRun(
    const Context& ctx, std::string_view project_id, std::string_view run_id,
    std::string_view decided_at) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // Expires the run's pending selections whatever their deadline, even those with none.
  // ExpirePendingAgentSelections is the variant that respects deadlines.
  return ExecCount(ctx, *db_, "expiring pending agent selections by run",
                   "UPDATE agent_selections SET status = 'expired', decided_at = ? "
                   "WHERE project_id = ? AND run_id = ? AND status = 'pending'",
                   sqldb::MakeArgs(DecisionTime(decided_at), Trim(project_id), Trim(run_id)));
}

Result<int64_t> AgentSelectionRepository::ExpirePendingAgentSelections(
    const Context& ctx, std::string_view project_id, const std::vector<std::string>& ids, Time now,
    std::string_view decided_at) const {
  // Blank ids are dropped first. If none remain the answer is 0 before the handle is even checked,
  // and no query with an empty IN list is sent.
  std::vector<std::string> kept;
  for (const std::string& id : ids) {
    std::string trimmed = Trim(id);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  if (kept.empty()) return int64_t{0};
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  const std::optional<Time> when = DecisionTime(decided_at);
  int64_t changed = 0;
  // The count is summed over the chunks. If the work fails, the caller gets only the error, not
  // the number changed so far.
  Error err = ForChunks(kept, [&](std::vector<std::string> chunk) -> Error {
    // The test expires_at <= now is the exact opposite of kNotDue, so at any given time a pending
    // row can be either decided or expired, never both. A row without a deadline does not expire
    // here, and one decided since the caller collected its ids is left alone by the status test.
    Result<sqldb::ExecResult> res =
        db_->Exec(ctx,
                  "UPDATE agent_selections SET status = 'expired', decided_at = ? "
                  "WHERE project_id = ? AND id IN ? AND status = 'pending' "
                  "AND expires_at IS NOT NULL AND expires_at <= ?",
                  when, Trim(project_id), chunk, now);
    if (!res.ok()) return res.error();
    changed += res->rows_affected;
    return Error();
  });
  if (err) return Errorf("expiring agent selections: %w", err);
  return changed;
}

Error AgentSelectionRepository::LimitPendingAgentSelectionDeadline(const Context& ctx,
                                                                   std::string_view project_id,
                                                                   std::string_view id,
                                                                   Time deadline) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // The deadline can only move closer. Given 12:10, a row without a deadline or with 12:30 gets
  // 12:10, while one with 12:05 keeps it. A row that does not match is no error, so the caller
  // cannot tell whether anything changed.
  return db_
      ->Exec(ctx,
             "UPDATE agent_selections SET expires_at = ? WHERE project_id = ? AND id = ? AND "
             "status = 'pending' AND (expires_at IS NULL OR expires_at > ?)",
             deadline, domain::CleanProjectID(project_id), id, deadline)
      .error();
}

Result<bool> AgentSelectionRepository::ClaimAgentSelectionGenerationUse(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view run_id, std::string_view id, std::string_view fingerprint, Time now) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // Grants the plan's single use. The claim columns must both be unset, so a second claim fails
  // even with the same fingerprint. The time is bound twice, first as the claim time and last for
  // the deadline test, and the order of the values must follow the placeholders.
  return ExecOne(ctx, *db_, "claiming agent selection generation use",
                 "UPDATE agent_selections SET generation_claim_fingerprint = ?, "
                 "generation_claimed_at = ? WHERE project_id = ? AND session_id = ? AND "
                 "run_id = ? AND id = ? AND intent_json <> '' AND kind = 'generation_plan' AND "
                 "status = 'submitted' AND generation_claim_fingerprint = '' AND "
                 "generation_claimed_at IS NULL" +
                     std::string(kNotDue),
                 sqldb::MakeArgs(Trim(fingerprint), now, Trim(project_id), Trim(session_id),
                                 Trim(run_id), Trim(id), now));
}

Result<bool> AgentSelectionRepository::CompleteAgentSelectionGenerationUse(
    const Context& ctx, std::string_view project_id, std::string_view id,
    std::string_view fingerprint, std::string_view outcome_json, Time now) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // Only the fingerprint stored by the claim can complete it, and only once, so the first outcome
  // stands. No deadline is tested: work claimed in time may finish after expires_at.
  return ExecOne(ctx, *db_, "completing agent selection generation use",
                 "UPDATE agent_selections SET generation_outcome_json = ?, "
                 "generation_completed_at = ? WHERE project_id = ? AND id = ? AND "
                 "generation_claim_fingerprint = ? AND generation_claimed_at IS NOT NULL AND "
                 "generation_outcome_json = '' AND generation_completed_at IS NULL",
                 sqldb::MakeArgs(outcome_json, now, Trim(project_id), Trim(id), Trim(fingerprint)));
}

Result<bool> AgentSelectionRepository::ClaimAgentSelectionActionUse(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view run_id, std::string_view id, std::string_view kind,
    std::string_view action_fingerprint, Time now) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // Here the fingerprint is compared, not written: it must already be on the row, so a
  // confirmation given for one action cannot be spent on another. The status must be 'selected',
  // where a generation plan needs 'submitted', and action_claimed_at alone marks the use.
  return ExecOne(ctx, *db_, "claiming agent selection action use",
                 "UPDATE agent_selections SET action_claimed_at = ? WHERE project_id = ? AND "
                 "session_id = ? AND run_id = ? AND id = ? AND kind = ? AND "
                 "action_fingerprint = ? AND status = 'selected' AND action_claimed_at IS NULL" +
                     std::string(kNotDue),
                 sqldb::MakeArgs(now, Trim(project_id), Trim(session_id), Trim(run_id), Trim(id),
                                 Trim(kind), Trim(action_fingerprint), now));
}

Result<bool> AgentSelectionRepository::CompleteAgentSelectionActionUse(
    const Context& ctx, std::string_view project_id, std::string_view id,
    std::string_view action_fingerprint, std::string_view outcome_json, Time now) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  // Needs an earlier claim and no earlier completion. Since action_completed_at is set along with
  // the outcome, a repeated call returns false even if the first outcome was blank.
  return ExecOne(
      ctx, *db_, "completing agent selection action use",
      "UPDATE agent_selections SET action_outcome_json = ?, action_completed_at = ? "
      "WHERE project_id = ? AND id = ? AND action_fingerprint = ? AND "
      "action_claimed_at IS NOT NULL AND action_outcome_json = '' AND "
      "action_completed_at IS NULL",
      sqldb::MakeArgs(outcome_json, now, Trim(project_id), Trim(id), Trim(action_fingerprint)));
}

Result<int64_t> AgentSelectionRepository::SupersedePendingByWorkflow(
    const Context& ctx, std::string_view project_id, std::string_view workflow_id,
    std::string_view reason, std::string_view superseded_by_version, Time at) const {
  // The shared function takes the handle by reference, so a null one has to be refused before the
  // call.
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  return SupersedePendingAgentSelectionsByWorkflow(ctx, *db_, project_id, workflow_id, reason,
                                                   superseded_by_version, at);
}

}  // namespace pluvo::repository::agents
