/*
 * Creates, replaces and terminates the one workflow a session points at, with the root task and
 * root invocation that belong to it. The three public methods share a path: trim the command
 * fields, validate, then run a callback inside a workflow transaction that looks for an earlier
 * run of the same command before it changes rows. The session control row is the shared state; its
 * active workflow, pending final delivery and revision are read early and guard the later pointer
 * update, so a concurrent change makes that update match no row. Create and terminate record their
 * command as a workflow event, while replace relies on its handoff row. A repeated command gets
 * its stored answer with applied set to false, and reusing a command id with a different
 * fingerprint is a payload conflict.
 */
#include "services/server/internal/repository/agents/workflow_uow.h"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/json_record.h"
#include "packages/base/strings.h"
#include "packages/sqldb/row.h"
#include "services/server/internal/repository/agents/execution_commands.h"
#include "services/server/internal/repository/agents/execution_errors.h"
#include "services/server/internal/repository/agents/execution_transaction.h"
#include "services/server/internal/repository/agents/selection_repository.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::agents {
namespace {

// The two prefixes keep the command kinds apart within the idempotency key. Command id "c1"
// becomes "workflow-envelope:c1" for a create and "workflow-terminate:c1" for a terminate, so one
// id used for both does not collide. Events already stored carry these prefixes, so changing one
// would stop their commands from being recognised as replays.
constexpr std::string_view kEnvelopeKeyPrefix = "workflow-envelope:";
constexpr std::string_view kTerminateKeyPrefix = "workflow-terminate:";

std::string UowText(std::string_view text) { return strings::TrimSpaceCopy(text); }

// The result an envelope command records, and what its replay decodes.
struct EnvelopeCommandRecord {
  std::string workflow_id;
  std::string root_task_id;
  std::string invocation_id;
  std::string run_id;

  // These JSON names are the stored format: the create transaction marshals the record into the
  // event, and the replay lookup decodes it later. Renaming one would leave the field empty when
  // an older event is decoded, and the id comparison after it would then fail.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("workflowId", &EnvelopeCommandRecord::workflow_id),
                      json::Field("rootTaskId", &EnvelopeCommandRecord::root_task_id),
                      json::Field("invocationId", &EnvelopeCommandRecord::invocation_id),
                      json::Field("runId", &EnvelopeCommandRecord::run_id));
};

struct TerminateCommandRecord {
  std::string workflow_id;
  // The workflow's revision after termination, one above the revision the caller expected:
  // expecting 4 records 5.
  uint64_t revision = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("workflowId", &TerminateCommandRecord::workflow_id),
                      json::Field("revision", &TerminateCommandRecord::revision));
};

// The session's pointer as the unit of work reads it from its control row.
struct SessionControl {
  std::optional<std::string> active_workflow_id;
  std::optional<std::string> pending_final_delivery_id;
  // Read once per attempt and repeated in the WHERE clause of the pointer update, which also adds
  // one. If another transaction moved the row from 7 to 8 in between, the update looking for 7
  // changes nothing.
  uint64_t revision = 0;

  static auto SqlColumns() {
    using M = SessionControl;
    return std::make_tuple(sqldb::Col("active_workflow_id", &M::active_workflow_id),
                           sqldb::Col("pending_final_delivery_id", &M::pending_final_delivery_id),
                           sqldb::Col("revision", &M::revision));
  }

  // NULL and blank both come back as an empty string, so a comparison with a non-empty workflow id
  // fails for a session without an active workflow.
  std::string active() const { return UowText(active_workflow_id.value_or("")); }
  // Tests presence, not content, which agrees with the IS NULL condition in the pointer updates.
  bool has_pending_final_delivery() const { return pending_final_delivery_id.has_value(); }
};

// Errors are returned unwrapped, so callers can still tell a missing row from a failed read and
// add their own context.
Result<SessionControl> ReadSessionControlTx(const Context& ctx, sqldb::Handle& tx,
                                            const std::string& project_id,
                                            const std::string& session_id) {
  return GetArgs<SessionControl>(ctx, tx,
                                 "SELECT " + ColumnList<SessionControl>() +
                                     " FROM agent_session_control WHERE project_id = ? AND "
                                     "session_id = ?",
                                 sqldb::MakeArgs(project_id, session_id));
}

// Inserts one row. The row is taken by value, so the defaults filled in here stay in this copy; a
// caller that needs the defaulted values must fill its own object first, as the envelope creation
// does for its workflow. The failure text is a format string and needs a %w for the cause.
template <typename T>
Error InsertRowTx(const Context& ctx, sqldb::Handle& tx, std::string_view table, T row,
                  std::string_view failure) {
  FillInsertDefaults(&row, tx.Now());
  sqldb::Args args;
  AppendInsertArgs(row, &args);
  Error err = tx.ExecArgs(ctx, InsertSQL<T>(table, 1), std::move(args)).error();
  if (err) return Errorf(failure, err);
  return Error();
}

// A root task without a current invocation gets its root invocation.
AgentTaskModel WithCurrentInvocation(AgentTaskModel task, const AgentInvocationModel& root) {
  // An invocation the caller already set is kept. With none set and a root invocation id of
  // "inv1", the task is stored pointing at "inv1"; a blank root id leaves the pointer unset.
  if (!task.current_invocation_id) {
    std::string id = UowText(root.id);
    if (!id.empty()) task.current_invocation_id = std::move(id);
  }
  return task;
}

// Unlike InsertRowTx, this fills in no defaults: the event is written just as
// NewCommandResultEvent built it.
Error InsertCommandEventTx(const Context& ctx, sqldb::Handle& tx,
                           const AgentWorkflowEventModel& event, std::string_view failure) {
  sqldb::Args args;
  AppendInsertArgs(event, &args);
  Error err = tx.ExecArgs(ctx, InsertSQL<AgentWorkflowEventModel>("agent_workflow_events", 1), args)
                  .error();
  if (err) return Errorf(failure, err);
  return Error();
}

// Ends what is still open of a workflow that just ended: unfinished tasks are cancelled,
// pending selections superseded and open continuations discarded, with their holders'
// leases fenced out; finished rows keep their status, revision and times.
Error CascadeEndedWorkflowTx(const Context& ctx, sqldb::Handle& tx, const std::string& project_id,
                             const std::string& workflow_id, std::string_view reason,
                             std::string_view superseded_by_version, Time at) {
  const std::string trimmed_reason = UowText(reason);
  // Tasks become cancelled whatever final status the workflow got, so completing a workflow also
  // cancels its unfinished tasks. The status filter protects finished rows, and clearing the
  // current invocation detaches the task from the run that held it.
  Result<sqldb::ExecResult> tasks = tx.Exec(
      ctx,
      "UPDATE agent_tasks SET current_invocation_id = NULL, status = 'cancelled', revision = "
      "revision + 1, last_error_code = ?, updated_at = ?, completed_at = ? WHERE project_id = ? "
      "AND workflow_id = ? AND status NOT IN ('completed', 'failed', 'cancelled')",
      trimmed_reason, at, at, project_id, workflow_id);
  if (!tasks.ok()) return Errorf("bulk-cancelling workflow tasks: %w", tasks.error());
  PLUVO_TRY(SupersedePendingAgentSelectionsByWorkflow(ctx, tx, project_id, workflow_id, reason,
                                                      superseded_by_version, at)
                .error());
  // Only events with a delivery id count as continuations; other events of the workflow, such as
  // plain records, are left alone. Adding one to the lease token matters as much as clearing the
  // owner: a worker that leased the row at token 7 finds it at 8 and no longer holds the current
  // token.
  Result<sqldb::ExecResult> continuations = tx.Exec(
      ctx,
      "UPDATE agent_workflow_events SET lease_owner = NULL, lease_until = NULL, delivery_status "
      "= 'discarded', discard_reason = ?, discarded_at = ?, lease_token = lease_token + 1 WHERE "
      "project_id = ? AND workflow_id = ? AND delivery_id IS NOT NULL AND delivery_status NOT IN "
      "('acked', 'discarded')",
      trimmed_reason, at, project_id, workflow_id);
  if (!continuations.ok()) {
    return Errorf("discarding workflow continuations: %w", continuations.error());
  }
  return Error();
}

// Ends the active workflow at the expected revision with the status.
Error EndWorkflowTx(const Context& ctx, sqldb::Handle& tx, const std::string& project_id,
                    const std::string& workflow_id, uint64_t expected_revision,
                    std::string_view status, Time at, std::string_view failure) {
  // The WHERE clause does the concurrency check and the write in one statement. With expected
  // revision 4, an active row at 4 ends at 5; a row already at 5, or no longer active, matches
  // nothing and is reported as stale. Callers run this before the cascade, so a stale request
  // stops before tasks and events are touched.
  Result<sqldb::ExecResult> res =
      tx.Exec(ctx,
              "UPDATE agent_workflows SET status = ?, revision = ?, updated_at = ?, completed_at "
              "= ? WHERE project_id = ? AND id = ? AND status = 'active' AND revision = ?",
              std::string(status), expected_revision + 1, at, at, project_id, workflow_id,
              expected_revision);
  if (!res.ok()) return Errorf(failure, res.error());
  if (res->rows_affected != 1) return ErrExecutionRevisionStale();
  return Error();
}

// Checks that the workflow, root task and root invocation form one connected set under the same
// project and session. It must run after the command fields are trimmed, because the nested ids
// are compared as given: a project id of " p1 " is trimmed to "p1", and the workflow's own project
// id must then be exactly "p1".
Error ValidateEnvelope(const AgentWorkflowEnvelopeInput& in) {
  const AgentWorkflowModel& wf = in.workflow;
  const AgentTaskModel& rt = in.root_task;
  const AgentInvocationModel& ri = in.root_invocation;
  const bool valid = !in.project_id.empty() && !in.session_id.empty() && !in.command_id.empty() &&
                     !in.command_fingerprint.empty() && wf.project_id == in.project_id &&
                     wf.session_id == in.session_id && !wf.id.empty() && !wf.root_task_id.empty() &&
                     rt.project_id == in.project_id && rt.workflow_id == wf.id &&
                     rt.id == wf.root_task_id && rt.role == "root" &&
                     ri.project_id == in.project_id && ri.workflow_id == wf.id &&
                     ri.task_id == rt.id && !ri.id.empty() && !ri.run_id.empty();
  return valid ? Error() : ErrExecutionRequestIncomplete();
}

// Checks that five rows agree before any of them is written: the successor workflow, its root task
// and invocation, the predecessor's final delivery, and the handoff that refers to all of these.
// The handoff must also repeat the command id and fingerprint, since a later replay is found and
// compared through that row. The successor has to start at goal version 1 with a goal that is not
// blank, and an expected revision of 0 counts as not given.
Error ValidateReplace(const AgentWorkflowReplaceInput& in) {
  const std::string& p = in.project_id;
  const std::string& s = in.session_id;
  const std::string& w = in.predecessor_workflow_id;
  const AgentWorkflowModel& sw = in.successor_workflow;
  const AgentTaskModel& st = in.successor_root_task;
  const AgentInvocationModel& si = in.successor_root_invocation;
  const AgentRootFinalDeliveryModel& fd = in.predecessor_final_delivery;
  const AgentWorkflowHandoffModel& h = in.handoff;
  const bool valid =
      !p.empty() && !s.empty() && !w.empty() && in.expected_predecessor_revision != 0 &&
      !in.command_id.empty() && !in.command_fingerprint.empty() && sw.project_id == p &&
      sw.session_id == s && !sw.id.empty() && sw.goal_version == 1 &&
      !strings::TrimSpace(sw.goal_json).empty() && st.project_id == p && st.workflow_id == sw.id &&
      st.id == sw.root_task_id && st.role == "root" && si.project_id == p &&
      si.workflow_id == sw.id && si.task_id == st.id && !si.run_id.empty() && fd.project_id == p &&
      fd.session_id == s && fd.workflow_id == w && !fd.id.empty() && h.project_id == p &&
      h.session_id == s && h.predecessor_workflow_id == w && h.successor_workflow_id == sw.id &&
      h.replace_command_id == in.command_id &&
      h.replace_command_fingerprint == in.command_fingerprint &&
      h.predecessor_final_delivery_id == fd.id && h.successor_root_task_id == st.id &&
      h.successor_invocation_id == si.id && h.successor_run_id == si.run_id;
  return valid ? Error() : ErrExecutionRequestIncomplete();
}

// The envelope command already recorded for a workflow of this session, if any.
Result<std::optional<AgentWorkflowEnvelopeResult>> FindWorkflowEnvelopeReplayTx(
    const Context& ctx, sqldb::Handle& tx, const AgentWorkflowEnvelopeInput& in,
    const std::string& key) {
  // The search goes by key within the project and session, not by workflow id, so a command is
  // recognised even when the retry names a different workflow or when the workflow it created has
  // since ended. The join is needed because the session is matched on the workflow row.
  Result<AgentWorkflowEventModel> stored = GetArgs<AgentWorkflowEventModel>(
      ctx, tx,
      "SELECT " + ColumnList<AgentWorkflowEventModel>("e") +
          " FROM agent_workflow_events e JOIN agent_workflows w ON w.project_id = e.project_id "
          "AND w.id = e.workflow_id WHERE e.project_id = ? AND e.idempotency_key = ? AND "
          "w.session_id = ? ORDER BY e.sequence LIMIT 1",
      sqldb::MakeArgs(in.project_id, key, in.session_id));
  if (!stored.ok()) {
    // No stored event means the command is new, which is an empty optional and not an error.
    if (IsRecordNotFound(stored.error())) return std::optional<AgentWorkflowEnvelopeResult>();
    return Errorf("reading workflow envelope replay: %w", stored.error());
  }
  if (stored->payload_fingerprint != in.command_fingerprint) return ErrCommandPayloadConflict();
  EnvelopeCommandRecord record;
  // Unknown fields are accepted, so an event whose payload holds more than these four ids can
  // still be replayed.
  if (Error err =
          json::UnmarshalComplete(stored->payload_json, &record, {.allow_unknown_fields = true})) {
    return Errorf("decoding workflow envelope replay: %w", err);
  }
  // A matching fingerprint is not enough. A retry that brings newly generated ids, say run "r2"
  // where "r1" was recorded, is a conflict, because answering it with "r1" would disagree with the
  // rows the caller believes it created.
  if (record.workflow_id != in.workflow.id || record.root_task_id != in.root_task.id ||
      record.invocation_id != in.root_invocation.id || record.run_id != in.root_invocation.run_id) {
    return ErrCommandPayloadConflict();
  }
  return std::optional<AgentWorkflowEnvelopeResult>(AgentWorkflowEnvelopeResult{
      .applied = false,
      .workflow_id = record.workflow_id,
      .root_task_id = record.root_task_id,
      .invocation_id = record.invocation_id,
      .run_id = record.run_id,
  });
}

// The session's active workflow as an envelope answer.
Result<AgentWorkflowEnvelopeResult> LoadActiveEnvelopeResultTx(const Context& ctx,
                                                               sqldb::Handle& tx,
                                                               const std::string& project_id,
                                                               const std::string& workflow_id) {
  // Builds the answer from current rows, starting at the workflow, then its root task, then that
  // task's current invocation. The ids can therefore differ from those in the caller's request,
  // and the invocation may be a later one than the workflow began with.
  Result<AgentWorkflowModel> workflow =
      GetArgs<AgentWorkflowModel>(ctx, tx,
                                  "SELECT " + ColumnList<AgentWorkflowModel>() +
                                      " FROM agent_workflows WHERE project_id = ? AND id = ?",
                                  sqldb::MakeArgs(project_id, workflow_id));
  if (!workflow.ok()) return Errorf("reading active workflow envelope: %w", workflow.error());
  Result<AgentTaskModel> task =
      GetArgs<AgentTaskModel>(ctx, tx,
                              "SELECT " + ColumnList<AgentTaskModel>() +
                                  " FROM agent_tasks WHERE project_id = ? AND id = ?",
                              sqldb::MakeArgs(project_id, workflow->root_task_id));
  if (!task.ok()) return Errorf("reading active workflow root task: %w", task.error());
  AgentWorkflowEnvelopeResult result{
      .applied = false, .workflow_id = workflow->id, .root_task_id = task->id};
  const std::string current = UowText(task->current_invocation_id.value_or(""));
  // A root task may have no current invocation; the invocation and run ids then stay empty in the
  // result. A pointer that is set but whose invocation cannot be read is an error.
  if (!current.empty()) {
    Result<AgentInvocationModel> invocation =
        GetArgs<AgentInvocationModel>(ctx, tx,
                                      "SELECT " + ColumnList<AgentInvocationModel>() +
                                          " FROM agent_invocations WHERE project_id = ? AND id = ?",
                                      sqldb::MakeArgs(project_id, current));
    if (!invocation.ok()) {
      return Errorf("reading active workflow root invocation: %w", invocation.error());
    }
    result.invocation_id = invocation->id;
    result.run_id = invocation->run_id;
  }
  return result;
}

}  // namespace

Result<AgentWorkflowEnvelopeResult> AgentWorkflowUnitOfWork::CreateWorkflowEnvelope(
    const Context& ctx, const AgentWorkflowEnvelopeInput& input) const {
  // Works on a copy because the input is const, and validation, the key and the queries must all
  // see the same trimmed values.
  AgentWorkflowEnvelopeInput in = input;
  for (std::string* field :
       {&in.project_id, &in.session_id, &in.command_id, &in.command_fingerprint}) {
    *field = UowText(*field);
  }
  PLUVO_TRY(ValidateEnvelope(in));
  const std::string key = std::string(kEnvelopeKeyPrefix) + in.command_id;

  AgentWorkflowEnvelopeResult result;
  // The callback may run more than once, since it can ask for a retry itself. It must therefore
  // read everything afresh on each run and replace the captured result as a whole; the result is
  // returned only when the transaction ends without an error.
  Error err = RunAgentWorkflowTransaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Comes before the session checks so that a repeated command gets its own recorded answer,
    // even if the session has since moved on to another workflow.
    PLUVO_ASSIGN_OR_RETURN(std::optional<AgentWorkflowEnvelopeResult> replay,
                           FindWorkflowEnvelopeReplayTx(ctx, tx, in, key));
    if (replay) {
      result = std::move(*replay);
      return Error();
    }
    Result<SessionControl> control = ReadSessionControlTx(ctx, tx, in.project_id, in.session_id);
    if (!control.ok()) {
      // An envelope does not create the session's control row; without one the request is reported
      // as stale.
      if (IsRecordNotFound(control.error())) return ErrExecutionRevisionStale();
      return Errorf("reading session for workflow envelope: %w", control.error());
    }
    // A session that already has an active workflow is not an error: the caller is given that
    // workflow with applied set to false, and nothing is inserted.
    if (const std::string active = control->active(); control->active_workflow_id) {
      // Only the error matters here; a command that is found is not used. The lookup catches this
      // key being recorded on the active workflow with another fingerprint, and that conflict is
      // passed on without added text.
      Result<std::optional<AgentCommandResult>> command = internal::FindCommandResultTx(
          ctx, tx, in.project_id, active, key, in.command_fingerprint);
      if (!command.ok()) {
        if (Is(command.error(), ErrCommandPayloadConflict())) return command.error();
        return Errorf("checking workflow envelope command: %w", command.error());
      }
      PLUVO_ASSIGN_OR_RETURN(result, LoadActiveEnvelopeResultTx(ctx, tx, in.project_id, active));
      return Error();
    }
    // A session can lack an active workflow and still owe a final delivery: a replace sets the
    // pending delivery, and terminating the successor clears only the active pointer. New
    // envelopes are refused while that delivery is pending.
    if (control->has_pending_final_delivery()) return ErrExecutionRevisionStale();

    AgentWorkflowModel workflow = in.workflow;
    // Defaults are filled here as well as in InsertRowTx, because that helper changes only its own
    // copy, while the command event below needs the revision and creation time from this one.
    FillInsertDefaults(&workflow, tx.Now());
    PLUVO_TRY(InsertRowTx(ctx, tx, "agent_workflows", workflow,
                          "creating workflow envelope workflow: %w"));
    PLUVO_TRY(InsertRowTx(ctx, tx, "agent_tasks",
                          WithCurrentInvocation(in.root_task, in.root_invocation),
                          "creating workflow envelope root task: %w"));
    PLUVO_TRY(InsertRowTx(ctx, tx, "agent_invocations", in.root_invocation,
                          "creating workflow envelope root invocation: %w"));

    // The update repeats the conditions read above, so it succeeds only if the session is still
    // free and at the same revision. This settles the race between two envelopes that both saw a
    // free session.
    Result<sqldb::ExecResult> activated = tx.Exec(
        ctx,
        "UPDATE agent_session_control SET active_workflow_id = ?, revision = revision + 1 WHERE "
        "project_id = ? AND session_id = ? AND revision = ? AND active_workflow_id IS NULL AND "
        "pending_final_delivery_id IS NULL",
        workflow.id, in.project_id, in.session_id, control->revision);
    if (!activated.ok()) return Errorf("activating workflow envelope: %w", activated.error());
    // Another envelope took the session meanwhile: the next attempt answers that one.
    if (activated->rows_affected != 1) return ErrRetryWorkflowTransaction();

    const EnvelopeCommandRecord record{.workflow_id = workflow.id,
                                       .root_task_id = in.root_task.id,
                                       .invocation_id = in.root_invocation.id,
                                       .run_id = in.root_invocation.run_id};
    // Recorded in the same transaction as the rows it describes, so a replay cannot find the
    // command without its workflow.
    PLUVO_ASSIGN_OR_RETURN(
        AgentWorkflowEventModel event,
        internal::NewCommandResultEvent(
            ctx, tx, in.project_id, workflow.id, key, "agent.workflow.envelope_created",
            in.command_fingerprint, json::Marshal(record), workflow.revision, workflow.created_at));
    PLUVO_TRY(InsertCommandEventTx(ctx, tx, event, "recording workflow envelope command: %w"));
    result = AgentWorkflowEnvelopeResult{.applied = true,
                                         .workflow_id = record.workflow_id,
                                         .root_task_id = record.root_task_id,
                                         .invocation_id = record.invocation_id,
                                         .run_id = record.run_id};
    return Error();
  });
  if (err) return err;
  return result;
}

Result<AgentWorkflowReplaceResult> AgentWorkflowUnitOfWork::ReplaceWorkflow(
    const Context& ctx, const AgentWorkflowReplaceInput& input) const {
  AgentWorkflowReplaceInput in = input;
  for (std::string* field : {&in.project_id, &in.session_id, &in.predecessor_workflow_id,
                             &in.command_id, &in.command_fingerprint}) {
    *field = UowText(*field);
  }
  PLUVO_TRY(ValidateReplace(in));

  AgentWorkflowReplaceResult result;
  Error err = RunAgentWorkflowTransaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // The handoff row doubles as the record of the replace command, so no command event is
    // written. It has to be looked up before the predecessor is checked: after a successful
    // replace the predecessor is cancelled, and a retry would otherwise be called stale.
    Result<AgentWorkflowHandoffModel> stored = GetArgs<AgentWorkflowHandoffModel>(
        ctx, tx,
        "SELECT " + ColumnList<AgentWorkflowHandoffModel>() +
            " FROM agent_workflow_handoffs WHERE project_id = ? AND session_id = ? AND "
            "predecessor_workflow_id = ? AND replace_command_id = ?",
        sqldb::MakeArgs(in.project_id, in.session_id, in.predecessor_workflow_id, in.command_id));
    if (stored.ok()) {
      const AgentWorkflowHandoffModel& h = *stored;
      // All the ids must match as well as the fingerprint, so a retry cannot be told that rows it
      // named were created when others were.
      if (h.replace_command_fingerprint != in.command_fingerprint ||
          h.successor_workflow_id != in.successor_workflow.id ||
          h.successor_root_task_id != in.successor_root_task.id ||
          h.successor_invocation_id != in.successor_root_invocation.id ||
          h.successor_run_id != in.successor_root_invocation.run_id ||
          h.predecessor_final_delivery_id != in.predecessor_final_delivery.id) {
        return ErrCommandPayloadConflict();
      }
      result = AgentWorkflowReplaceResult{
          .applied = false,
          .successor_workflow_id = h.successor_workflow_id,
          .successor_root_task_id = h.successor_root_task_id,
          .successor_root_invocation_id = h.successor_invocation_id,
          .successor_run_id = h.successor_run_id,
          .handoff_id = h.id,
          .predecessor_final_delivery_id = h.predecessor_final_delivery_id};
      return Error();
    }
    if (!IsRecordNotFound(stored.error())) {
      return Errorf("checking workflow replace command: %w", stored.error());
    }

    Result<AgentWorkflowModel> predecessor =
        GetArgs<AgentWorkflowModel>(ctx, tx,
                                    "SELECT " + ColumnList<AgentWorkflowModel>() +
                                        " FROM agent_workflows WHERE project_id = ? AND id = ?",
                                    sqldb::MakeArgs(in.project_id, in.predecessor_workflow_id));
    if (!predecessor.ok()) {
      if (IsRecordNotFound(predecessor.error())) return ErrExecutionRevisionStale();
      return Errorf("reading predecessor workflow: %w", predecessor.error());
    }
    // Rejects a stale request early; EndWorkflowTx repeats both conditions in its update to cover
    // a change made after this read.
    if (predecessor->status != "active" ||
        predecessor->revision != in.expected_predecessor_revision) {
      return ErrExecutionRevisionStale();
    }
    Result<SessionControl> control = ReadSessionControlTx(ctx, tx, in.project_id, in.session_id);
    if (!control.ok()) return Errorf("reading replace session: %w", control.error());
    // The predecessor was read by project and id only, so this comparison is what ties it to the
    // session. A delivery still pending from an earlier replace blocks another one, because the
    // control row has room for a single pending delivery.
    if (control->active() != predecessor->id || control->has_pending_final_delivery()) {
      return ErrExecutionRevisionStale();
    }

    const Time at = in.completed_at;
    PLUVO_TRY(EndWorkflowTx(ctx, tx, in.project_id, predecessor->id,
                            in.expected_predecessor_revision, "cancelled", at,
                            "terminating predecessor workflow: %w"));
    // The predecessor's goal version, as read before it was ended, is handed on as text for the
    // superseded selections: version 3 is passed as "3".
    PLUVO_TRY(CascadeEndedWorkflowTx(ctx, tx, in.project_id, predecessor->id, "workflow_replaced",
                                     std::to_string(predecessor->goal_version), at));

    PLUVO_TRY(InsertRowTx(ctx, tx, "agent_workflows", in.successor_workflow,
                          "creating successor workflow: %w"));
    PLUVO_TRY(
        InsertRowTx(ctx, tx, "agent_tasks",
                    WithCurrentInvocation(in.successor_root_task, in.successor_root_invocation),
                    "creating successor root task: %w"));
    PLUVO_TRY(InsertRowTx(ctx, tx, "agent_invocations", in.successor_root_invocation,
                          "creating successor root invocation: %w"));
    PLUVO_TRY(InsertRowTx(ctx, tx, "agent_root_final_deliveries", in.predecessor_final_delivery,
                          "creating predecessor root final delivery: %w"));
    PLUVO_TRY(InsertRowTx(ctx, tx, "agent_workflow_handoffs", in.handoff,
                          "creating workflow handoff: %w"));

    // Moves the session from predecessor to successor and sets the pending delivery in one
    // statement, so the control row never holds one change without the other. It comes after the
    // inserts, when the rows it points at exist.
    Result<sqldb::ExecResult> switched = tx.Exec(
        ctx,
        "UPDATE agent_session_control SET active_workflow_id = ?, pending_final_delivery_id = ?, "
        "revision = revision + 1 WHERE project_id = ? AND session_id = ? AND revision = ? AND "
        "active_workflow_id = ? AND pending_final_delivery_id IS NULL",
        in.successor_workflow.id, in.predecessor_final_delivery.id, in.project_id, in.session_id,
        control->revision, predecessor->id);
    if (!switched.ok()) {
      return Errorf("switching session to successor workflow: %w", switched.error());
    }
    // Unlike envelope creation, a lost race is not retried: the caller named a specific
    // predecessor, and if the session has moved on, that request no longer applies.
    if (switched->rows_affected != 1) return ErrExecutionRevisionStale();

    const AgentWorkflowHandoffModel& h = in.handoff;
    result = AgentWorkflowReplaceResult{
        .applied = true,
        .successor_workflow_id = h.successor_workflow_id,
        .successor_root_task_id = h.successor_root_task_id,
        .successor_root_invocation_id = h.successor_invocation_id,
        .successor_run_id = h.successor_run_id,
        .handoff_id = h.id,
        .predecessor_final_delivery_id = h.predecessor_final_delivery_id};
    return Error();
  });
  if (err) return err;
  return result;
}

Result<AgentWorkflowTerminateResult> AgentWorkflowUnitOfWork::TerminateWorkflow(
    const Context& ctx, const AgentWorkflowTerminateInput& input) const {
  AgentWorkflowTerminateInput in = input;
  for (std::string* field : {&in.project_id, &in.session_id, &in.workflow_id, &in.command_id,
                             &in.command_fingerprint, &in.terminal_status, &in.reason}) {
    *field = UowText(*field);
  }
  // Only the three final statuses are accepted, and a reason is required because it is stored on
  // the cancelled tasks and discarded continuations. Fields are trimmed first, so a reason made of
  // spaces counts as missing.
  if (in.project_id.empty() || in.session_id.empty() || in.workflow_id.empty() ||
      in.expected_revision == 0 || in.command_id.empty() || in.command_fingerprint.empty() ||
      (in.terminal_status != "cancelled" && in.terminal_status != "completed" &&
       in.terminal_status != "failed") ||
      in.reason.empty() || in.completed_at.IsZero()) {
    return ErrExecutionRequestIncomplete();
  }
  const std::string key = std::string(kTerminateKeyPrefix) + in.command_id;

  AgentWorkflowTerminateResult result;
  Error err = RunAgentWorkflowTransaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // The session is part of the lookup, so a workflow that belongs to another session is treated
    // like a missing one and reported as stale.
    Result<AgentWorkflowModel> workflow = GetArgs<AgentWorkflowModel>(
        ctx, tx,
        "SELECT " + ColumnList<AgentWorkflowModel>() +
            " FROM agent_workflows WHERE project_id = ? AND id = ? AND session_id = ?",
        sqldb::MakeArgs(in.project_id, in.workflow_id, in.session_id));
    if (!workflow.ok()) {
      if (IsRecordNotFound(workflow.error())) return ErrExecutionRevisionStale();
      return Errorf("reading scoped workflow for termination: %w", workflow.error());
    }
    // Must come before the active pointer is checked: the first successful run clears that
    // pointer, and a retry of the same command would then look stale instead of getting its
    // recorded revision.
    PLUVO_ASSIGN_OR_RETURN(std::optional<AgentCommandResult> replay,
                           internal::FindCommandResultTx(ctx, tx, in.project_id, in.workflow_id,
                                                         key, in.command_fingerprint));
    if (replay) {
      result = AgentWorkflowTerminateResult{
          .applied = false, .workflow_id = in.workflow_id, .revision = replay->revision};
      return Error();
    }
    Result<SessionControl> control = ReadSessionControlTx(ctx, tx, in.project_id, in.session_id);
    if (!control.ok()) {
      return Errorf("reading session for workflow termination: %w", control.error());
    }
    if (control->active() != in.workflow_id) return ErrExecutionRevisionStale();

    const Time at = in.completed_at;
    // The same value EndWorkflowTx writes, computed once so that the stored record, the event and
    // the answer agree: expecting 4 gives 5 in all of them.
    const uint64_t revision = in.expected_revision + 1;
    PLUVO_TRY(EndWorkflowTx(ctx, tx, in.project_id, in.workflow_id, in.expected_revision,
                            in.terminal_status, at, "terminating workflow: %w"));
    PLUVO_TRY(CascadeEndedWorkflowTx(ctx, tx, in.project_id, in.workflow_id, in.reason, "", at));

    // Clears only the active pointer. A pending final delivery is neither checked nor changed, so
    // a successor can be terminated while its predecessor's delivery is still outstanding.
    Result<sqldb::ExecResult> cleared = tx.Exec(
        ctx,
        "UPDATE agent_session_control SET active_workflow_id = NULL, revision = revision + 1 "
        "WHERE project_id = ? AND session_id = ? AND revision = ? AND active_workflow_id = ?",
        in.project_id, in.session_id, control->revision, in.workflow_id);
    if (!cleared.ok()) {
      return Errorf("clearing terminal workflow session pointer: %w", cleared.error());
    }
    if (cleared->rows_affected != 1) return ErrExecutionRevisionStale();

    // The event is stored under the workflow and key that the replay lookup above searches with,
    // so the next run of this command finds it.
    PLUVO_ASSIGN_OR_RETURN(
        AgentWorkflowEventModel event,
        internal::NewCommandResultEvent(ctx, tx, in.project_id, in.workflow_id, key,
                                        "agent.workflow.terminated", in.command_fingerprint,
                                        json::Marshal(TerminateCommandRecord{
                                            .workflow_id = in.workflow_id, .revision = revision}),
                                        revision, at));
    PLUVO_TRY(InsertCommandEventTx(ctx, tx, event, "recording workflow termination command: %w"));
    result = AgentWorkflowTerminateResult{
        .applied = true, .workflow_id = in.workflow_id, .revision = revision};
    return Error();
  });
  if (err) return err;
  return result;
}

}  // namespace pluvo::repository::agents
