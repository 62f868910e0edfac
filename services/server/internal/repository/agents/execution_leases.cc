// The leased work of the workflow execution store: continuations and workflow handoffs.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/agents/execution_repository.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::agents {
namespace {

// Returns an owned copy, because the trimmed text is bound as a statement argument; LeaseBlank
// only looks at the view and needs no copy.
std::string LeaseText(std::string_view text) { return strings::TrimSpaceCopy(text); }

bool LeaseBlank(std::string_view text) { return strings::TrimSpace(text).empty(); }

// The guarded continuation move from `from` to `to` by the holder of an unexpired lease;
// `extra` is ", col = ?..." with its arguments, which come before the guard's.
Result<bool> TransitionContinuation(const Context& ctx, sqldb::Handle& db,
                                    std::string_view project_id, std::string_view event_id,
                                    std::string_view from, std::string_view to,
                                    std::string_view lease_owner, uint64_t lease_token, Time at,
                                    std::string_view extra, const sqldb::Args& extra_args) {
  // The order follows the placeholders in the statement text: the new status, then the extra
  // columns, then the WHERE guard.
  sqldb::Args args = sqldb::MakeArgs(std::string(to));
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  for (sqldb::Value v :
       sqldb::MakeArgs(LeaseText(project_id), LeaseText(event_id), std::string(from),
                       LeaseText(lease_owner), lease_token, at)) {
    args.push_back(std::move(v));
  }
  // The extra text is spliced into the statement as it stands, so it must be constant SQL, as both
  // callers here pass; values belong in extra_args. The lease must outlast the given time: with
  // lease_until 20, a move at 19 can match and one at 20 cannot.
  Result<sqldb::ExecResult> res = db.ExecArgs(
      ctx,
      "UPDATE agent_workflow_events SET delivery_status = ?" + std::string(extra) +
          " WHERE project_id = ? AND id = ? AND delivery_status = ? AND lease_owner = ? AND "
          "lease_token = ? AND lease_until > ?",
      std::move(args));
  if (!res.ok()) return Errorf("transitioning agent continuation: %w", res.error());
  // False means the guard matched no row: wrong status, owner or token, an expired lease, or no
  // such event. The caller isn't told which, and the row is unchanged.
  return res->rows_affected == 1;
}

// Shared by the moves that need a lease, before any SQL runs. Token 0 counts as missing because a
// claim adds one to the stored token before handing it out.
Error ValidateContinuationMove(std::string_view project_id, std::string_view event_id,
                               std::string_view lease_owner, uint64_t lease_token, Time at) {
  if (LeaseBlank(project_id) || LeaseBlank(event_id) || LeaseBlank(lease_owner) ||
      lease_token == 0 || at.IsZero()) {
    return ErrExecutionRequestIncomplete();
  }
  return Error();
}

// Whether a claim in this mode may take a handoff in each of the statuses.
bool AllowedHandoffClaim(std::string_view mode, const std::vector<std::string>& statuses) {
  // The two modes admit disjoint sets: dispatch takes handoffs whose sending has not begun,
  // reconcile_only those where it has begun or its outcome is unknown.
  std::vector<std::string_view> admitted;
  const std::string_view m = strings::TrimSpace(mode);
  if (m == "dispatch") {
    admitted = {"pending", "leased"};
  } else if (m == "reconcile_only") {
    admitted = {"sending", "unknown"};
  } else {
    return false;
  }
  // One status outside the mode refuses the whole list, so dispatch with pending and sending
  // fails. An empty list would pass here, which is why ClaimWorkflowHandoff tests for it first.
  return std::all_of(statuses.begin(), statuses.end(), [&](const std::string& status) {
    // Trimming serves this comparison only. The claim's statement binds the statuses untrimmed, so
    // a padded one passes here and then matches no row.
    return std::find(admitted.begin(), admitted.end(), strings::TrimSpace(status)) !=
           admitted.end();
  });
}

// Statuses without a line here have no move out: started, cancelled and failed_definite are final,
// and pending is left by a claim instead. A leased handoff can't be given back to pending; once
// its lease runs out, a dispatch claim takes it directly.
bool AllowedHandoffTransition(std::string_view from, std::string_view to) {
  if (from == "leased") return to == "sending" || to == "cancelled" || to == "failed_definite";
  if (from == "sending") return to == "started" || to == "unknown" || to == "pending";
  if (from == "unknown") return to == "started" || to == "cancelled" || to == "pending";
  return false;
}

// Builds the SET list and appends its arguments in step, so the nth placeholder in the returned
// text belongs to the nth value added. A new column needs both parts at the same position.
std::string HandoffTransitionUpdates(const AgentWorkflowHandoffTransition& t, uint64_t new_revision,
                                     sqldb::Args* args) {
  const std::string next = LeaseText(t.next_status);
  // These four columns are written on every transition, so last_error and next_attempt_at replace
  // the stored values even when the caller left them at their defaults.
  std::string sql = "status = ?, revision = ?, last_error = ?, next_attempt_at = ?";
  for (sqldb::Value v : sqldb::MakeArgs(next, new_revision, t.last_error, t.next_attempt_at)) {
    args->push_back(std::move(v));
  }
  // A blank remote id leaves its column out of the update, so a later transition that doesn't know
  // the id keeps the one stored earlier. The same holds for the correlation below.
  if (!LeaseBlank(t.remote_message_id)) {
    sql += ", remote_message_id = ?";
    args->push_back(sqldb::ToValue(t.remote_message_id));
  }
  if (!LeaseBlank(t.remote_correlation)) {
    sql += ", remote_correlation = ?";
    args->push_back(sqldb::ToValue(t.remote_correlation));
  }
  // A move to pending has no time column of its own, and the earlier ones are not cleared:
  // send_started_at survives a give-back until the next move to sending overwrites it.
  const char* stamp = next == "sending"           ? "send_started_at"
                      : next == "started"         ? "started_at"
                      : next == "unknown"         ? "unknown_at"
                      : next == "cancelled"       ? "cancelled_at"
                      : next == "failed_definite" ? "failed_at"
                                                  : nullptr;
  if (stamp != nullptr) {
    sql += ", " + std::string(stamp) + " = ?";
    args->push_back(sqldb::ToValue(t.at));
  }
  // Sending keeps the lease because the same holder still has to report the outcome. The other
  // targets release it, so an unknown handoff can be claimed by a reconciler without waiting for
  // the old lease to run out.
  if (next != "sending") sql += ", lease_owner = NULL, lease_until = NULL";
  // A handoff given back or ended for good fences out its last holder.
  if (next == "pending" || next == "cancelled" || next == "failed_definite") {
    // With token 2 the row goes to 3 here and to 4 at the next claim, so a call still carrying 2
    // matches neither. Started and unknown clear the owner but leave the token as it is.
    sql += ", lease_token = lease_token + 1";
  }
  return sql;
}

}  // namespace

// The claim is a single conditional UPDATE, so of two callers competing for a row only one
// matches: the winner's new lease_until makes the other's condition false. Each success raises the
// token, which later moves must present.
Result<AgentContinuationClaim> AgentExecutionRepository::ClaimContinuation(
    const Context& ctx, std::string_view project_id, std::string_view event_id,
    std::string_view lease_owner, Time now, Time lease_until) const {
  const std::string project = LeaseText(project_id);
  const std::string id = LeaseText(event_id);
  const std::string owner = LeaseText(lease_owner);
  // A lease ending at or before its start is refused, as it would be expired from the outset.
  if (project.empty() || id.empty() || owner.empty() || !now.Before(lease_until)) {
    return ErrExecutionRequestIncomplete();
  }
  // A delivered continuation can be claimed again once its lease has run out without an
  // acknowledgement; it returns to leased and may be delivered a second time. Both time limits are
  // inclusive: a lease until 20 can be taken over at 20, the instant its holder loses it.
  Result<sqldb::ExecResult> res = db_->Exec(
      ctx,
      "UPDATE agent_workflow_events SET delivery_status = 'leased', lease_owner = ?, "
      "lease_until = ?, lease_token = lease_token + 1, attempt = attempt + 1 WHERE "
      "project_id = ? AND id = ? AND delivery_id IS NOT NULL AND delivery_status IN "
      "('pending', 'leased', 'delivered') AND (lease_until IS NULL OR lease_until <= ?) AND "
      "(next_attempt_at IS NULL OR next_attempt_at <= ?)",
      owner, lease_until, project, id, now, now);
  if (!res.ok()) return Errorf("claiming agent continuation: %w", res.error());
  // Not an error: the row may be missing, held, not yet due or finished. The caller must test
  // claimed before using the continuation.
  if (res->rows_affected != 1) return AgentContinuationClaim{};
  // The UPDATE returns no columns, so the row is read back for the caller to learn its new lease
  // token.
  PLUVO_ASSIGN_OR_RETURN(AgentWorkflowEventModel row, GetWorkflowEvent(ctx, project, id));
  return AgentContinuationClaim{.continuation = std::move(row), .claimed = true};
}

Result<bool> AgentExecutionRepository::MarkContinuationDelivered(
    const Context& ctx, std::string_view project_id, std::string_view event_id,
    std::string_view lease_owner, uint64_t lease_token, Time at) const {
  PLUVO_TRY(ValidateContinuationMove(project_id, event_id, lease_owner, lease_token, at));
  // Owner and lease_until stay set, since AckContinuation checks the same owner, token and
  // unexpired lease.
  return TransitionContinuation(ctx, *db_, project_id, event_id, "leased", "delivered", lease_owner,
                                lease_token, at, ", delivered_at = ?", sqldb::MakeArgs(at));
}

Result<bool> AgentExecutionRepository::AckContinuation(const Context& ctx,
                                                       std::string_view project_id,
                                                       std::string_view event_id,
                                                       std::string_view lease_owner,
                                                       uint64_t lease_token, Time at) const {
  PLUVO_TRY(ValidateContinuationMove(project_id, event_id, lease_owner, lease_token, at));
  // Releases the lease but keeps the token; the acked status alone puts the row out of reach of
  // claims and discards.
  return TransitionContinuation(
      ctx, *db_, project_id, event_id, "delivered", "acked", lease_owner, lease_token, at,
      ", lease_owner = NULL, lease_until = NULL, acked_at = ?", sqldb::MakeArgs(at));
}

// Needs no lease, so it can end a continuation that someone else holds. Clearing the owner and
// raising the token makes the holder's next move miss. False means the row was already acked or
// discarded, is missing, or has no delivery id.
Result<bool> AgentExecutionRepository::DiscardContinuation(const Context& ctx,
                                                           std::string_view project_id,
                                                           std::string_view event_id,
                                                           std::string_view reason, Time at) const {
  Result<sqldb::ExecResult> res = db_->Exec(
      ctx,
      "UPDATE agent_workflow_events SET lease_owner = NULL, lease_until = NULL, "
      "delivery_status = 'discarded', discard_reason = ?, discarded_at = ?, "
      "lease_token = lease_token + 1 WHERE project_id = ? AND id = ? AND delivery_id IS NOT "
      "NULL AND delivery_status NOT IN ('acked', 'discarded')",
      LeaseText(reason), at, LeaseText(project_id), LeaseText(event_id));
  if (!res.ok()) return Errorf("discarding agent continuation: %w", res.error());
  return res->rows_affected == 1;
}

Result<AgentWorkflowHandoffClaim> AgentExecutionRepository::ClaimWorkflowHandoff(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view handoff_id, std::string_view lease_mode,
    const std::vector<std::string>& statuses, std::string_view lease_owner, Time now,
    Time lease_until) const {
  const std::string owner = LeaseText(lease_owner);
  if (statuses.empty() || owner.empty() || !now.Before(lease_until) ||
      !AllowedHandoffClaim(lease_mode, statuses)) {
    return ErrExecutionRequestIncomplete();
  }
  const std::string project = LeaseText(project_id);
  const std::string session = LeaseText(session_id);
  const std::string id = LeaseText(handoff_id);
  // Pending becomes leased, while sending and unknown keep their status so that the reconciler can
  // still move on from them. The mode is stored because TransitionWorkflowHandoff reads it later.
  // The revision is untouched: a claim changes the token, a transition the revision.
  Result<sqldb::ExecResult> res = db_->Exec(
      ctx,
      "UPDATE agent_workflow_handoffs SET status = CASE WHEN status IN ('pending', 'leased') "
      "THEN 'leased' ELSE status END, lease_mode = ?, lease_owner = ?, lease_until = ?, "
      "lease_token = lease_token + 1, technical_attempt_count = technical_attempt_count + 1 "
      "WHERE project_id = ? AND session_id = ? AND id = ? AND status IN ? AND (lease_until IS "
      "NULL OR lease_until <= ?) AND (next_attempt_at IS NULL OR next_attempt_at <= ?)",
      LeaseText(lease_mode), owner, lease_until, project, session, id, statuses, now, now);
  if (!res.ok()) return Errorf("claiming workflow handoff: %w", res.error());
  // As with continuations, a handoff that is held, not due, missing or in an unlisted status gives
  // an unclaimed result and no error.
  if (res->rows_affected != 1) return AgentWorkflowHandoffClaim{};
  Result<AgentWorkflowHandoffModel> row = GetArgs<AgentWorkflowHandoffModel>(
      ctx, *db_,
      "SELECT " + ColumnList<AgentWorkflowHandoffModel>() +
          " FROM agent_workflow_handoffs WHERE project_id = ? AND session_id = ? AND id = ?",
      sqldb::MakeArgs(project, session, id));
  if (!row.ok()) return Errorf("reading claimed workflow handoff: %w", row.error());
  return AgentWorkflowHandoffClaim{.handoff = std::move(*row), .claimed = true};
}

Result<AgentCommandResult> AgentExecutionRepository::TransitionWorkflowHandoff(
    const Context& ctx, const AgentWorkflowHandoffTransition& t) const {
  const bool to_pending = strings::TrimSpace(t.next_status) == "pending";
  // Holds what is particular to handoffs: table, columns, messages, permitted moves and SET list.
  // The lambdas capture t and to_pending by reference, so they are valid only during this call.
  const internal::FencedTransitionKind kind{
      .table = "agent_workflow_handoffs",
      .state_column = "status",
      .workflow_column = "predecessor_workflow_id",
      .key_prefix = "handoff:",
      .event_type = "agent.workflow_handoff.transitioned",
      .read_error = "reading workflow handoff transition: %w",
      .update_error = "transitioning workflow handoff: %w",
      .record_error = "recording workflow handoff command result: %w",
      .allowed = AllowedHandoffTransition,
      .check = [&](const Context& c, sqldb::Handle& tx, const internal::FencedRow& row) -> Error {
        // AllowedHandoffTransition sees only the two statuses and admits sending to pending for
        // either mode, so a give-back needs this further look at the lease mode. It reads through
        // the transaction's own handle.
        if (!to_pending) return Error();
        // Only a reconciler may give a handoff back for another dispatch.
        Result<std::string> mode = tx.Get<std::string>(
            c, "SELECT lease_mode FROM agent_workflow_handoffs WHERE project_id = ? AND id = ?",
            row.project_id, row.id);
        if (!mode.ok()) return Errorf("reading workflow handoff transition: %w", mode.error());
        // The mode is the one stored by the latest claim, so a dispatcher has to let its lease go
        // and a reconciler claim the row before it can return to pending.
        if (*mode != "reconcile_only") return ErrExecutionRequestIncomplete();
        return Error();
      },
      .updates = [&](uint64_t revision,
                     sqldb::Args* args) { return HandoffTransitionUpdates(t, revision, args); },
  };
  return internal::RunFencedTransition(ctx, *db_, kind,
                                       {.project_id = t.project_id,
                                        .session_id = t.session_id,
                                        .row_id = t.handoff_id,
                                        .expected_state = t.expected_status,
                                        .next_state = t.next_status,
                                        .expected_revision = t.expected_revision,
                                        .lease_owner = t.lease_owner,
                                        .lease_token = t.lease_token,
                                        .command_id = t.command_id,
                                        .command_fingerprint = t.command_fingerprint,
                                        .result_json = t.result_json,
                                        .at = t.at});
}

}  // namespace pluvo::repository::agents
