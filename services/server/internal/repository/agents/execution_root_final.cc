// Root final deliveries of the workflow execution store: claims and phase moves.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/agents/execution_repository.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::agents {
namespace {

// Leases a root final delivery to one owner at a time and moves it between the phases pending,
// journaled, published and failed. A claim is a single conditional UPDATE that raises the lease
// token, followed by a read that hands the new token to the caller. The caller then passes that
// owner and token, with the expected phase and revision, to a transition, which the shared fenced
// runner carries out using the rules and column updates defined here. Text keys are trimmed first,
// so surrounding blanks do not matter.
std::string RootFinalText(std::string_view text) { return strings::TrimSpaceCopy(text); }

// Serves both public claims, which differ only in the phases they accept. The test for a free
// lease and the taking of it are one statement, so two callers cannot both pass the test on the
// same row. The current owner gets no special treatment: it cannot claim again while its lease
// runs.
Result<AgentRootFinalDeliveryClaim> ClaimRootFinalDeliveryFrom(
    const Context& ctx, sqldb::Handle& db, std::vector<std::string> phases,
    std::string_view project_id, std::string_view session_id, std::string_view delivery_id,
    std::string_view lease_owner, Time now, Time lease_until) {
  const std::string owner = RootFinalText(lease_owner);
  // A lease must end after now. One ending exactly at now would already count as expired under the
  // lease_until <= now test below.
  if (owner.empty() || !now.Before(lease_until)) return ErrExecutionRequestIncomplete();
  const std::string project = RootFinalText(project_id);
  const std::string session = RootFinalText(session_id);
  const std::string id = RootFinalText(delivery_id);
  // With now at 100, a lease ending at 100 is free and one ending at 101 is held; a next attempt
  // set for 101 also blocks the claim. A claim on token 4, attempt 2 leaves token 5, attempt 3, so
  // the former holder's token no longer matches. Phase and revision stay as they were.
  Result<sqldb::ExecResult> res = db.Exec(
      ctx,
      "UPDATE agent_root_final_deliveries SET lease_owner = ?, lease_until = ?, lease_token = "
      "lease_token + 1, attempt = attempt + 1 WHERE project_id = ? AND session_id = ? AND id = "
      "? AND phase IN ? AND (lease_until IS NULL OR lease_until <= ?) AND (next_attempt_at IS "
      "NULL OR next_attempt_at <= ?)",
      owner, lease_until, project, session, id, std::move(phases), now, now);
  if (!res.ok()) return Errorf("claiming root final delivery: %w", res.error());
  // A missing row, another phase, a running lease and a retry not yet due all end here. None is an
  // error; the caller just gets claimed as false.
  if (res->rows_affected != 1) return AgentRootFinalDeliveryClaim{};
  // The UPDATE yields only a row count, so the row is read back to give the caller the raised
  // lease token and the current revision.
  Result<AgentRootFinalDeliveryModel> row = GetArgs<AgentRootFinalDeliveryModel>(
      ctx, db,
      "SELECT " + ColumnList<AgentRootFinalDeliveryModel>() +
          " FROM agent_root_final_deliveries WHERE project_id = ? AND session_id = ? AND id = ?",
      sqldb::MakeArgs(project, session, id));
  if (!row.ok()) return Errorf("reading claimed root final delivery: %w", row.error());
  return AgentRootFinalDeliveryClaim{.delivery = std::move(*row), .claimed = true};
}

// Published is final, and no phase may follow itself. A pending delivery cannot skip journaled,
// while a failed one can go back to pending or straight to journaled.
bool AllowedRootFinalTransition(std::string_view from, std::string_view to) {
  if (from == "pending") return to == "journaled" || to == "failed";
  if (from == "journaled") return to == "published" || to == "failed";
  if (from == "failed") return to == "pending" || to == "journaled";
  return false;
}

// Only a move to "journaled" carries a journal range, and a range starts above 0 and does not
// end before it starts.
bool ValidRootFinalSequenceTransition(std::string_view next, uint64_t first, uint64_t last) {
  const bool has_range = first != 0 || last != 0;
  // 5 to 5 is a valid range of one entry. 0 to 3 and 5 to 4 are refused.
  if (has_range && (first == 0 || last < first)) return false;
  // Both directions matter: 5 to 7 with "published" fails, and so does 0 to 0 with "journaled".
  return has_range == (next == "journaled");
}

// Returns the SET list and appends its values to args. Placeholders are positional, so every
// column added to the text needs its value pushed at the same point.
std::string RootFinalTransitionUpdates(const AgentRootFinalDeliveryTransition& t,
                                       uint64_t new_revision, sqldb::Args* args) {
  const std::string next = RootFinalText(t.next_phase);
  // These columns are written on every move, so an earlier failure code, error or retry time
  // survives only if the transition carries it again.
  std::string sql =
      "phase = ?, revision = ?, failure_code = ?, last_error = ?, next_attempt_at = ?";
  for (sqldb::Value v : sqldb::MakeArgs(next, new_revision, RootFinalText(t.failure_code),
                                        t.last_error, t.next_attempt_at)) {
    args->push_back(std::move(v));
  }
  // Left out when there is no range, so that later moves keep the range recorded at journaling
  // instead of setting it to zero.
  if (t.jsonl_first_sequence != 0 || t.jsonl_last_sequence != 0) {
    sql += ", jsonl_first_sequence = ?, jsonl_last_sequence = ?";
    args->push_back(sqldb::ToValue(t.jsonl_first_sequence));
    args->push_back(sqldb::ToValue(t.jsonl_last_sequence));
  }
  // Journaling keeps the lease and its token, so the same holder can go on to publish without a
  // new claim.
  if (next == "journaled") {
    sql += ", journaled_at = ?";
    args->push_back(sqldb::ToValue(t.at));
  } else if (next == "published") {
    sql += ", published_at = ?, lease_owner = NULL, lease_until = NULL";
    args->push_back(sqldb::ToValue(t.at));
  } else {
    // Moves to failed or pending free the row and also raise the token. A holder with token 5 is
    // shut out at once, as the row now has 6, and the next claim gets 7.
    sql += ", lease_owner = NULL, lease_until = NULL, lease_token = lease_token + 1";
  }
  return sql;
}

}  // namespace

Result<AgentRootFinalDeliveryClaim> AgentExecutionRepository::ClaimRootFinalDelivery(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view delivery_id, std::string_view lease_owner, Time now, Time lease_until) const {
  // Journaled is included so that a delivery whose holder stopped before publishing can be taken
  // over once the lease runs out.
  return ClaimRootFinalDeliveryFrom(ctx, *db_, {"pending", "journaled"}, project_id, session_id,
                                    delivery_id, lease_owner, now, lease_until);
}

Result<AgentRootFinalDeliveryClaim>
AgentExecutionRepository::ClaimFailedRootFinalDeliveryForReconcile(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view delivery_id, std::string_view lease_owner, Time now, Time lease_until) const {
  // The claim leaves the phase at failed; leaving it takes a separate transition. A retry time
  // still in the future holds this claim back too.
  return ClaimRootFinalDeliveryFrom(ctx, *db_, {"failed"}, project_id, session_id, delivery_id,
                                    lease_owner, now, lease_until);
}

Result<AgentCommandResult> AgentExecutionRepository::TransitionRootFinalDelivery(
    const Context& ctx, const AgentRootFinalDeliveryTransition& t) const {
  // Describes this table to the shared runner. The lambdas refer to t instead of copying it, so
  // kind must not be kept beyond this call.
  const internal::FencedTransitionKind kind{
      .table = "agent_root_final_deliveries",
      .state_column = "phase",
      .workflow_column = "workflow_id",
      .key_prefix = "root-final:",
      .event_type = "agent.root_final_delivery.transitioned",
      .read_error = "reading root final delivery transition: %w",
      .update_error = "transitioning root final delivery: %w",
      .record_error = "recording root final delivery command result: %w",
      .allowed = AllowedRootFinalTransition,
      .precondition = [&]() -> Error {
        // The phase is trimmed here as in RootFinalTransitionUpdates, so a padded "journaled" is
        // judged and written as the same phase.
        if (!ValidRootFinalSequenceTransition(strings::TrimSpace(t.next_phase),
                                              t.jsonl_first_sequence, t.jsonl_last_sequence)) {
          return ErrExecutionRequestIncomplete();
        }
        return Error();
      },
      .updates = [&](uint64_t revision,
                     sqldb::Args* args) { return RootFinalTransitionUpdates(t, revision, args); },
  };
  // The lease owner and token should be those of the claimed row, and the expected revision can
  // come from it too, since claiming does not change the revision.
  return internal::RunFencedTransition(ctx, *db_, kind,
                                       {.project_id = t.project_id,
                                        .session_id = t.session_id,
                                        .row_id = t.delivery_id,
                                        .expected_state = t.expected_phase,
                                        .next_state = t.next_phase,
                                        .expected_revision = t.expected_revision,
                                        .lease_owner = t.lease_owner,
                                        .lease_token = t.lease_token,
                                        .command_id = t.command_id,
                                        .command_fingerprint = t.command_fingerprint,
                                        .result_json = t.result_json,
                                        .at = t.at});
}

}  // namespace pluvo::repository::agents
