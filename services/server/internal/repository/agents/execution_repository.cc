/*
 * Appends workflow events and writes the records that go with them, guarding each update by the
 * counter the caller last saw. A builder per record type fills the positional arguments and
 * returns the matching SQL, and the count of affected rows then tells whether the guard held. The
 * single-record methods hand a missed guard back as a plain false, while a write set turns it into
 * an error that ends its transaction. In a write set the event goes first, and whether it was new
 * decides if anything else is written.
 */
#include "services/server/internal/repository/agents/execution_repository.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::agents {
namespace {

// Returns an owned string, so the result does not depend on the lifetime of the view. Keys pass
// through here, which makes " w1 " and "w1" address the same row.
std::string TrimmedText(std::string_view text) { return strings::TrimSpaceCopy(text); }

// The guard every compare-and-swap ends in: the trimmed key and the expected counter.
void AppendGuard(std::string_view project_id, std::string_view id, uint64_t expected,
                 sqldb::Args* args) {
  // The order must match the "project_id = ? AND id = ? AND" tail of the builders. Both keys are
  // text, so swapping them would still compile and run, but would match the wrong row or none.
  args->push_back(sqldb::ToValue(TrimmedText(project_id)));
  args->push_back(sqldb::ToValue(TrimmedText(id)));
  args->push_back(sqldb::ToValue(expected));
}

// Rewrites the whole row apart from its keys and creation time, so `m` must be complete: a field
// left blank overwrites what is stored. The new revision comes from `expected`, not from the
// model: expected 3 writes 4 where the row still has 3. Arguments bind by position, ten for SET
// and three for the guard, so a new column has to be added at the same place in both lists.
std::string WorkflowUpdate(const AgentWorkflowModel& m, uint64_t expected, sqldb::Args* args) {
  *args =
      sqldb::MakeArgs(m.session_id, m.root_task_id, m.status, m.goal_json, m.plan_json,
                      m.goal_version, m.plan_version, m.updated_at, m.completed_at, expected + 1);
  // Has to follow the assignment above, which replaces whatever the vector held. That replacement
  // also lets a caller reuse one vector for several statements.
  AppendGuard(m.project_id, m.id, expected, args);
  return "UPDATE agent_workflows SET session_id = ?, root_task_id = ?, status = ?, goal_json = ?, "
         "plan_json = ?, goal_version = ?, plan_version = ?, updated_at = ?, completed_at = ?, "
         "revision = ? WHERE project_id = ? AND id = ? AND revision = ?";
}

// Works like WorkflowUpdate, with fifteen SET values before the three of the guard.
std::string TaskUpdate(const AgentTaskModel& m, uint64_t expected, sqldb::Args* args) {
  *args = sqldb::MakeArgs(m.workflow_id, m.parent_task_id, m.role, m.name, m.task, m.status,
                          m.current_action, m.current_invocation_id, m.last_invocation_status,
                          m.last_error_code, m.started_at, m.updated_at, m.completed_at,
                          m.metadata_json, expected + 1);
  AppendGuard(m.project_id, m.id, expected, args);
  return "UPDATE agent_tasks SET workflow_id = ?, parent_task_id = ?, role = ?, name = ?, "
         "task = ?, status = ?, current_action = ?, current_invocation_id = ?, "
         "last_invocation_status = ?, last_error_code = ?, started_at = ?, updated_at = ?, "
         "completed_at = ?, metadata_json = ?, revision = ? WHERE project_id = ? AND id = ? AND "
         "revision = ?";
}

// The status guard follows: " AND status = ?" or " AND status IN ?" with its argument.
std::string InvocationUpdate(const AgentInvocationModel& m, uint64_t expected, sqldb::Args* args) {
  *args =
      sqldb::MakeArgs(m.workflow_id, m.task_id, m.parent_invocation_id, m.run_id,
                      m.native_session_id, m.native_thread_id, m.native_tool_call_id, m.status,
                      m.started_at, m.updated_at, m.completed_at, m.metadata_json, expected + 1);
  // The caller's status argument goes in after these three, because its placeholder is appended to
  // the end of the SQL.
  AppendGuard(m.project_id, m.id, expected, args);
  return "UPDATE agent_invocations SET workflow_id = ?, task_id = ?, parent_invocation_id = ?, "
         "run_id = ?, native_session_id = ?, native_thread_id = ?, native_tool_call_id = ?, "
         "status = ?, started_at = ?, updated_at = ?, completed_at = ?, metadata_json = ?, "
         "revision = ? WHERE project_id = ? AND id = ? AND revision = ?";
}

// Artifacts are guarded by `version` where the other records use `revision`: expected 2 publishes
// version 3. The producer, kind and reference fields are rewritten as well, not just title and
// summary.
std::string ArtifactUpdate(const AgentArtifactModel& m, uint64_t expected, sqldb::Args* args) {
  *args = sqldb::MakeArgs(m.workflow_id, m.producer_task_id, m.kind, m.ref_type, m.ref_id,
                          m.ref_version, m.ref_fingerprint, m.status, m.title, m.summary,
                          m.metadata_json, m.updated_at, expected + 1);
  AppendGuard(m.project_id, m.id, expected, args);
  return "UPDATE agent_artifacts SET workflow_id = ?, producer_task_id = ?, kind = ?, "
         "ref_type = ?, ref_id = ?, ref_version = ?, ref_fingerprint = ?, status = ?, title = ?, "
         "summary = ?, metadata_json = ?, updated_at = ?, version = ? WHERE project_id = ? AND "
         "id = ? AND version = ?";
}

// Reads the row at whatever version it has now, and uses the keys as given, so callers pass them
// already trimmed.
Result<AgentArtifactModel> StoredArtifact(const Context& ctx, sqldb::Handle& db,
                                          const std::string& project_id, const std::string& id) {
  return GetArgs<AgentArtifactModel>(ctx, db,
                                     "SELECT " + ColumnList<AgentArtifactModel>() +
                                         " FROM agent_artifacts WHERE project_id = ? AND id = ?",
                                     sqldb::MakeArgs(project_id, id));
}

// Leaves out the version and the timestamps, so a repeat sent later still counts as the same
// content. Text is compared exactly, including the spacing inside metadata_json.
bool SameArtifactContent(const AgentArtifactModel& a, const AgentArtifactModel& b) {
  return a.workflow_id == b.workflow_id && a.producer_task_id == b.producer_task_id &&
         a.kind == b.kind && a.ref_type == b.ref_type && a.ref_id == b.ref_id &&
         a.ref_version == b.ref_version && a.ref_fingerprint == b.ref_fingerprint &&
         a.status == b.status && a.title == b.title && a.summary == b.summary &&
         a.metadata_json == b.metadata_json;
}

// One guarded update that must change exactly one row.
Error ApplyOne(const Context& ctx, sqldb::Handle& tx, const std::string& sql,
               const sqldb::Args& args, std::string_view failure) {
  Result<sqldb::ExecResult> res = tx.ExecArgs(ctx, sql, args);
  if (!res.ok()) return Errorf(failure, res.error());
  // No row changed means that the record is missing, its counter has moved on, or an added status
  // guard did not match; the caller cannot tell which. A row that matches always gets a new
  // counter value, so it counts as changed even where an engine leaves out updates that alter
  // nothing.
  if (res->rows_affected != 1) return ErrExecutionRevisionStale();
  return Error();
}

// Applies the updates one by one and stops at the first that fails. Earlier ones have already run
// by then, so this must be called inside a transaction that ends on the returned error.
Error ApplyProjectionCASWritesTx(const Context& ctx, sqldb::Handle& tx,
                                 const AgentProjectionWriteSet& ws) {
  sqldb::Args args;
  for (const AgentWorkflowCASWrite& w : ws.update_workflows) {
    std::string sql = WorkflowUpdate(w.next, w.expected_revision, &args);
    PLUVO_TRY(ApplyOne(ctx, tx, sql, args, "updating workflow projection: %w"));
  }
  for (const AgentTaskCASWrite& w : ws.update_tasks) {
    std::string sql = TaskUpdate(w.next, w.expected_revision, &args);
    PLUVO_TRY(ApplyOne(ctx, tx, sql, args, "updating task projection: %w"));
  }
  for (const AgentInvocationCASWrite& w : ws.update_invocations) {
    std::optional<std::vector<std::string>> allowed =
        AllowedPreviousInvocationStatuses(w.next.status);
    // An unknown target status is a malformed request, not a lost race, so it gets a different
    // error from the stale cases below.
    if (!allowed) return ErrExecutionRequestIncomplete();
    // Asks for the row at the expected revision, so a missing invocation and one that has moved on
    // both come back as not found and count as stale.
    Result<std::string> current = tx.Get<std::string>(
        ctx,
        "SELECT status FROM agent_invocations WHERE project_id = ? AND id = ? AND revision = ?",
        TrimmedText(w.next.project_id), TrimmedText(w.next.id), w.expected_revision);
    if (!current.ok()) {
      if (IsRecordNotFound(current.error())) return ErrExecutionRevisionStale();
      return Errorf("reading invocation projection before update: %w", current.error());
    }
    // The revision can match while the move itself is not allowed: a stored "completed" cannot go
    // to "running". That is reported as stale too.
    if (std::find(allowed->begin(), allowed->end(), *current) == allowed->end()) {
      return ErrExecutionRevisionStale();
    }
    // Repeats the status check inside the update, so a change between the read and this write
    // leaves no row to match.
    std::string sql = InvocationUpdate(w.next, w.expected_revision, &args) + " AND status IN ?";
    // The whole list is bound as a single argument to the one placeholder after IN.
    args.push_back(sqldb::ToValue(*allowed));
    PLUVO_TRY(ApplyOne(ctx, tx, sql, args, "updating invocation projection: %w"));
  }
  for (const AgentArtifactCASWrite& w : ws.update_artifacts) {
    // Version 0 stands for "not stored yet" in PublishArtifactVersion. A write set creates
    // artifacts through its own create list, so a 0 among the updates is refused.
    if (w.expected_version == 0) return ErrExecutionRequestIncomplete();
    std::string sql = ArtifactUpdate(w.next, w.expected_version, &args);
    PLUVO_TRY(ApplyOne(ctx, tx, sql, args, "updating artifact projection: %w"));
  }
  return Error();
}

// Inserts the rows in one statement, their defaults filled in; nothing for an empty list.
template <typename T>
Error InsertRows(const Context& ctx, sqldb::Handle& tx, std::string_view table,
                 std::string_view name, std::vector<T> rows) {
  // With no rows there would be no values to insert, and most write sets leave several of their
  // lists empty.
  if (rows.empty()) return Error();
  sqldb::Args args;
  for (T& row : rows) {
    // The defaults must be in place before the arguments are taken from the row. The rows were
    // passed by value, so filling them leaves the caller's write set untouched.
    FillInsertDefaults(&row, tx.Now());
    AppendInsertArgs(row, &args);
  }
  Error err = tx.ExecArgs(ctx, InsertSQL<T>(table, rows.size()), args).error();
  if (err) return Errorf("creating agent projection %s: %w", name, err);
  return Error();
}

}  // namespace

// A terminal status admits itself but not the other terminal ones: "failed" gives pending, running
// and failed. A finished invocation can therefore be rewritten under the same status but never
// turned from "completed" into "failed". "running" does not admit any terminal status, so finished
// work cannot be started again.
std::optional<std::vector<std::string>> AllowedPreviousInvocationStatuses(std::string_view next) {
  const std::string_view status = strings::TrimSpace(next);
  if (status == "pending") return std::vector<std::string>{"pending"};
  if (status == "running") return std::vector<std::string>{"pending", "running"};
  for (std::string_view terminal : {"completed", "failed", "cancelled", "interrupted"}) {
    if (status == terminal) {
      return std::vector<std::string>{"pending", "running", std::string(terminal)};
    }
  }
  return std::nullopt;
}

Result<AgentIdempotentEventResult> AgentExecutionRepository::CreateWorkflowEvent(
    const Context& ctx, const AgentWorkflowEventModel& event) const {
  // Checked before the transaction is opened, so a malformed event costs no database work.
  PLUVO_TRY(internal::ValidateWorkflowEvent(event));
  AgentIdempotentEventResult result;
  Error err = RunAgentWorkflowTransaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Leaves the result in the outer variable, which is returned only if the transaction as a
    // whole reports no error.
    PLUVO_ASSIGN_OR_RETURN(result, internal::CreateWorkflowEventTx(ctx, tx, event));
    return Error();
  });
  if (err) return err;
  return result;
}

Result<bool> AgentExecutionRepository::CompareAndSwapWorkflow(
    const Context& ctx, uint64_t expected_revision, const AgentWorkflowModel& next) const {
  sqldb::Args args;
  std::string sql = WorkflowUpdate(next, expected_revision, &args);
  Result<sqldb::ExecResult> res = db_->ExecArgs(ctx, sql, args);
  if (!res.ok()) return Errorf("compare-and-swap agent workflow: %w", res.error());
  // One guarded statement is atomic by itself, so no transaction is needed. False covers both a
  // missing row and a revision that has moved on; a caller has to read the row again before it
  // retries.
  return res->rows_affected == 1;
}

Result<bool> AgentExecutionRepository::CompareAndSwapTask(const Context& ctx,
                                                          uint64_t expected_revision,
                                                          const AgentTaskModel& next) const {
  sqldb::Args args;
  std::string sql = TaskUpdate(next, expected_revision, &args);
  Result<sqldb::ExecResult> res = db_->ExecArgs(ctx, sql, args);
  if (!res.ok()) return Errorf("compare-and-swap agent task: %w", res.error());
  return res->rows_affected == 1;
}

// Needs a read and a write, hence the transaction: the stored status decides whether the move is
// allowed, and the update then insists on that same status.
Result<bool> AgentExecutionRepository::CompareAndSwapInvocation(
    const Context& ctx, uint64_t expected_revision, const AgentInvocationModel& next) const {
  std::optional<std::vector<std::string>> allowed = AllowedPreviousInvocationStatuses(next.status);
  if (!allowed) return ErrExecutionRequestIncomplete();
  bool applied = false;
  Error err = RunAgentWorkflowTransaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Clears the flag at the start of the callback, so that no value from an earlier run could
    // survive if it were run again.
    applied = false;
    Result<std::string> current = tx.Get<std::string>(
        ctx,
        "SELECT status FROM agent_invocations WHERE project_id = ? AND id = ? AND revision = ?",
        TrimmedText(next.project_id), TrimmedText(next.id), expected_revision);
    if (!current.ok()) {
      // A miss is a normal answer here: the transaction ends without an error and `applied` stays
      // false.
      if (IsRecordNotFound(current.error())) return Error();
      return Errorf("reading invocation before compare-and-swap: %w", current.error());
    }
    if (std::find(allowed->begin(), allowed->end(), *current) == allowed->end()) return Error();
    sqldb::Args args;
    // Guards on the exact status just read, where the write set accepts the whole allowed list. If
    // it changes from "pending" to "running" in between, no row matches and the answer is false.
    std::string sql = InvocationUpdate(next, expected_revision, &args) + " AND status = ?";
    args.push_back(sqldb::ToValue(*current));
    Result<sqldb::ExecResult> res = tx.ExecArgs(ctx, sql, args);
    if (!res.ok()) return Errorf("compare-and-swap agent invocation: %w", res.error());
    applied = res->rows_affected == 1;
    return Error();
  });
  if (err) return err;
  return applied;
}

Result<AgentPublishedArtifact> AgentExecutionRepository::PublishArtifactVersion(
    const Context& ctx, uint64_t expected_version, const AgentArtifactModel& artifact) const {
  AgentArtifactModel row = artifact;
  // The insert binds the row as it stands, so the trimming has to happen on the copy.
  // ArtifactUpdate trims the two keys itself but not the workflow id.
  row.project_id = TrimmedText(row.project_id);
  row.id = TrimmedText(row.id);
  row.workflow_id = TrimmedText(row.workflow_id);
  if (row.project_id.empty() || row.id.empty() || row.workflow_id.empty()) {
    return ErrExecutionRequestIncomplete();
  }
  if (expected_version == 0) {
    // Whatever version the caller put in the model is ignored; a first publication is version 1.
    row.version = 1;
    // Filled in before the insert and also before the comparison further down, so a repeat is
    // compared in the same completed form in which the first call was stored.
    FillInsertDefaults(&row, db_->Now());
    sqldb::Args args;
    AppendInsertArgs(row, &args);
    Error inserted =
        db_->ExecArgs(ctx, InsertSQL<AgentArtifactModel>("agent_artifacts", 1), args).error();
    // An Error is false when it holds no failure, so this is the success path. It returns the
    // local row without reading it back.
    if (!inserted) return AgentPublishedArtifact{.artifact = std::move(row), .applied = true};
    Result<AgentArtifactModel> stored = StoredArtifact(ctx, *db_, row.project_id, row.id);
    // The insert may have failed for any reason. If no stored row can be read to explain it, the
    // insert's own error is reported and not that of the lookup.
    if (!stored.ok()) return Errorf("creating agent artifact: %w", inserted);
    // Compares with the row as it is now. If version 1 was stored and version 2 then changed the
    // title, a late repeat of the first call is a conflict.
    if (!SameArtifactContent(*stored, row)) return ErrCommandPayloadConflict();
    return AgentPublishedArtifact{.artifact = std::move(*stored), .applied = false};
  }
  sqldb::Args args;
  std::string sql = ArtifactUpdate(row, expected_version, &args);
  Result<sqldb::ExecResult> res = db_->ExecArgs(ctx, sql, args);
  if (!res.ok()) return Errorf("publishing agent artifact version: %w", res.error());
  // Read back whether or not the update matched, so a caller who lost gets the current row:
  // expected 2 against a stored 4 returns version 4 with `applied` false. An artifact that does
  // not exist ends in the error below.
  Result<AgentArtifactModel> stored = StoredArtifact(ctx, *db_, row.project_id, row.id);
  if (!stored.ok()) return Errorf("reading agent artifact version: %w", stored.error());
  return AgentPublishedArtifact{.artifact = std::move(*stored), .applied = res->rows_affected == 1};
}

Result<AgentIdempotentEventResult> AgentExecutionRepository::ApplyProjectionWriteSet(
    const Context& ctx, const AgentProjectionWriteSet& ws) const {
  PLUVO_TRY(internal::ValidateWorkflowEvent(ws.event));
  AgentIdempotentEventResult result;
  Error err = RunAgentWorkflowTransaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Appending first makes the event the gate for the whole set. When it is already stored,
    // `applied` is false and the updates are skipped; running them again would fail on revisions
    // that the first run had raised.
    PLUVO_ASSIGN_OR_RETURN(AgentIdempotentEventResult appended,
                           internal::CreateWorkflowEventTx(ctx, tx, ws.event));
    if (appended.applied) {
      // Updates go before inserts, so a stale revision ends the transaction before any new row is
      // written.
      PLUVO_TRY(ApplyProjectionCASWritesTx(ctx, tx, ws));
      PLUVO_TRY(InsertRows(ctx, tx, "agent_workflows", "workflows", ws.create_workflows));
      PLUVO_TRY(InsertRows(ctx, tx, "agent_tasks", "tasks", ws.create_tasks));
      PLUVO_TRY(InsertRows(ctx, tx, "agent_invocations", "invocations", ws.create_invocations));
      PLUVO_TRY(InsertRows(ctx, tx, "agent_artifacts", "artifacts", ws.create_artifacts));
      PLUVO_TRY(
          InsertRows(ctx, tx, "agent_root_proposals", "root proposals", ws.create_root_proposals));
      PLUVO_TRY(InsertRows(ctx, tx, "agent_root_final_deliveries", "root final deliveries",
                           ws.create_root_final_deliveries));
      PLUVO_TRY(InsertRows(ctx, tx, "agent_workflow_handoffs", "workflow handoffs",
                           ws.create_workflow_handoffs));
      PLUVO_TRY(
          InsertRows(ctx, tx, "agent_queued_inputs", "queued inputs", ws.create_queued_inputs));
    }
    // Handed out after the last write has succeeded; an earlier failure leaves the callback before
    // this point.
    result = std::move(appended);
    return Error();
  });
  if (err) return err;
  return result;
}

}  // namespace pluvo::repository::agents
