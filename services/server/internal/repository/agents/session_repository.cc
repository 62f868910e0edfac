/*
 * Builds and runs the SQL for agent session rows and their control rows. Reads share the SELECT
 * from SelectIndexRows and go through SelectWrapped for lists or GetWrapped for one row. Upsert
 * and delete need several statements and run them inside Transaction, whereas archive, restore,
 * reconcile and the control-row writes are each one UPDATE whose WHERE clause is the guard. Where
 * a method reports true or false, it reads that from the affected-row count. A revision number
 * guards the workflow state; an end time, an owner and a token guard the root-run lease.
 */
#include "services/server/internal/repository/agents/session_repository.h"

#include <array>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::agents {
namespace {

// Returned when db_ is null, so a repository built without a handle answers with an error instead
// of dereferencing a null pointer.
constexpr std::string_view kSessionRepositoryMissingDB =
    "agent session repository is not configured";
// Compared with projects.storage_mode in ReconcileInterruptedRuns; sessions of a project with any
// other mode are not paused there.
constexpr std::string_view kIndexDocumentDBStorage = "document-db-v1";

// Every read of the index: the session columns with the control columns of its control row
// (nulls and zeros without one).
std::string SelectIndexRows() {
  // The column names and aliases have to match those in AgentSessionModel::SqlColumns. COALESCE is
  // needed for revision and root_run_lease_token because their fields are plain integers with no
  // room for a null, while the other control columns land in optionals. The text ends with a space
  // so that callers can append WHERE directly.
  return "SELECT s.owner_account_id, s.owner_project_id, s.session_id, s.project_id, s.title, "
         "s.engine_id, s.engine_session_id, s.engine_instruction_digest, "
         "s.engine_runtime_route, s.last_status, s.last_message, c.active_workflow_id, "
         "c.pending_final_delivery_id, COALESCE(c.revision, 0) AS revision, c.root_run_id, "
         "c.root_run_lease_owner, c.root_run_lease_until, "
         "COALESCE(c.root_run_lease_token, 0) AS root_run_lease_token, s.archived_at, "
         "s.updated_at FROM agent_sessions s "
         "LEFT JOIN agent_session_control c ON c.session_id = s.session_id ";
}

// Starts with a space because it is appended straight after a condition. Without the session id as
// tie-breaker, rows with equal updated_at could change places from one query to the next.
constexpr std::string_view kNewestFirst = " ORDER BY s.updated_at DESC, s.session_id DESC";

std::string TrimID(std::string_view text) { return strings::TrimSpaceCopy(text); }

// Runs a list query and puts `what` in front of a storage error, keeping the cause reachable
// through %w. A query that matches nothing is a success with an empty vector.
Result<std::vector<AgentSessionModel>> SelectWrapped(const Context& ctx, sqldb::Handle& db,
                                                     std::string_view what, const std::string& sql,
                                                     sqldb::Args args) {
  Result<std::vector<AgentSessionModel>> rows =
      SelectArgs<AgentSessionModel>(ctx, db, sql, std::move(args));
  if (!rows.ok()) return Errorf("%s: %w", what, rows.error());
  return rows;
}

// Takes the first row of a query. It appends LIMIT 1 itself, so the sql passed in must not carry a
// limit and must end where one may follow, after any ORDER BY.
Result<AgentSessionModel> GetWrapped(const Context& ctx, sqldb::Handle& db, std::string_view what,
                                     const std::string& sql, sqldb::Args args) {
  Result<std::vector<AgentSessionModel>> rows =
      SelectArgs<AgentSessionModel>(ctx, db, sql + " LIMIT 1", std::move(args));
  if (!rows.ok()) return Errorf("%s: %w", what, rows.error());
  // Returned without the `what` prefix, unlike the storage error above. ClaimRootRunLease relies
  // on this difference to decide whether it still has to add context.
  if (rows->empty()) return sqldb::ErrRecordNotFound();
  return std::move(rows->front());
}

// One table to clear in DeleteAgentSession. The table name is spliced into the SQL text, as
// identifiers cannot be bound as parameters, so it must stay a constant; the label only appears in
// error messages.
struct SessionTable {
  std::string_view table;
  std::string_view label;
};

// Tables cleared by project_id and session_id, so an entry needs both columns. Keep the array size
// equal to the number of entries: a larger size would leave an entry with an empty table name and
// produce a broken DELETE.
constexpr std::array<SessionTable, 5> kSessionRows = {{
    {"agent_queued_inputs", "queued inputs"},
    {"agent_workflow_handoffs", "workflow handoffs"},
    {"agent_root_final_deliveries", "root final deliveries"},
    {"agent_selections", "selections"},
    {"document_relations", "document relations"},
}};

// Tables cleared by project_id and workflow_id. DeleteAgentSession reaches them through the ids of
// the session's workflows, so they are emptied before the agent_workflows rows themselves.
constexpr std::array<SessionTable, 5> kWorkflowRows = {{
    {"agent_root_proposals", "root proposals"},
    {"agent_workflow_events", "workflow events"},
    {"agent_artifacts", "artifacts"},
    {"agent_invocations", "invocations"},
    {"agent_tasks", "tasks"},
}};

}  // namespace

// The function-local static gives every caller the same error object, which lets them test for it
// with Is rather than by its text.
const Error& ErrAgentCommandPayloadConflict() {
  static const Error err =
      Sentinel("agent command payload conflicts with persisted result", ErrorKind::kConflict);
  return err;
}

// Means that the arguments were refused before any SQL ran. A guard that did not match is reported
// as false or as an unclaimed result instead.
const Error& ErrAgentExecutionRequestIncomplete() {
  static const Error err =
      Sentinel("agent execution compare-and-swap request is incomplete", ErrorKind::kInvalidInput);
  return err;
}

// Looks up by session id alone, with no filter on project or archive time, so archived sessions
// are found too.
Result<AgentSessionModel> AgentSessionRepository::GetAgentSession(
    const Context& ctx, std::string_view session_id) const {
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  return GetWrapped(ctx, *db_, "getting agent session",
                    SelectIndexRows() + "WHERE s.session_id = ?",
                    {sqldb::ToValue(TrimID(session_id))});
}

// The newest-first order combined with the LIMIT 1 from GetWrapped yields the latest live session.
// An empty project id is a valid argument and selects the sessions stored with an empty
// project_id.
Result<AgentSessionModel> AgentSessionRepository::FindLatestAgentSessionByProject(
    const Context& ctx, std::string_view project_id) const {
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  return GetWrapped(ctx, *db_, "finding agent session by project",
                    SelectIndexRows() + "WHERE s.project_id = ? AND s.archived_at IS NULL" +
                        std::string(kNewestFirst),
                    {sqldb::ToValue(TrimID(project_id))});
}

Result<std::vector<AgentSessionModel>> AgentSessionRepository::ListAgentSessions(
    const Context& ctx, std::string_view project_id) const {
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  return SelectWrapped(ctx, *db_, "listing agent sessions",
                       SelectIndexRows() + "WHERE s.project_id = ? AND s.archived_at IS NULL" +
                           std::string(kNewestFirst),
                       {sqldb::ToValue(TrimID(project_id))});
}

// Archiving sets archived_at and updated_at to the same time, but a later upsert moves only
// updated_at. That makes updated_at a useful second sort key among sessions archived at the same
// moment.
Result<std::vector<AgentSessionModel>> AgentSessionRepository::ListArchivedAgentSessions(
    const Context& ctx, std::string_view project_id) const {
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  return SelectWrapped(ctx, *db_, "listing archived agent sessions",
                       SelectIndexRows() +
                           "WHERE s.project_id = ? AND s.archived_at IS NOT NULL ORDER BY "
                           "s.archived_at DESC, s.updated_at DESC, s.session_id DESC",
                       {sqldb::ToValue(TrimID(project_id))});
}

Result<std::vector<AgentSessionModel>> AgentSessionRepository::ListAllAgentSessions(
    const Context& ctx) const {
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  return SelectWrapped(
      ctx, *db_, "listing all agent sessions",
      SelectIndexRows() + "WHERE s.archived_at IS NULL" + std::string(kNewestFirst), {});
}

// Tries a plain insert first and falls back to an update of the stored row. The two steps are kept
// apart because control columns are written for a new session only; a repeated upsert must not
// overwrite a workflow state or lease that has moved on since.
Error AgentSessionRepository::UpsertAgentSession(const Context& ctx,
                                                 const AgentSessionModel& session) const {
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // No conflict target: a concurrent first insert of the session otherwise trips the
    // (project, session) index, which a (session_id) target does not cover in PostgreSQL.
    PLUVO_ASSIGN_OR_RETURN(
        sqldb::ExecResult inserted,
        tx.Exec(ctx,
                "INSERT INTO agent_sessions (owner_account_id, session_id, project_id, title, "
                "engine_id, engine_session_id, engine_instruction_digest, engine_runtime_route, "
                "last_status, last_message, archived_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, "
                "?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                session.owner_account_id, session.session_id, session.project_id, session.title,
                session.engine_id, session.engine_session_id, session.engine_instruction_digest,
                session.engine_runtime_route, session.last_status, session.last_message,
                session.archived_at, session.updated_at));
    // DO NOTHING reports zero rows on a conflict, so a count of one proves that this call created
    // the session. The control columns are then set by UPDATE, which relies on the control row
    // existing as soon as the session row does.
    if (inserted.rows_affected == 1) {
      return tx
          .Exec(ctx,
                "UPDATE agent_session_control SET active_workflow_id = ?, "
                "pending_final_delivery_id = ?, revision = ?, root_run_id = ?, "
                "root_run_lease_owner = ?, root_run_lease_until = ?, root_run_lease_token = ? "
                "WHERE session_id = ?",
                session.active_workflow_id, session.pending_final_delivery_id, session.revision,
                session.root_run_id, session.root_run_lease_owner, session.root_run_lease_until,
                session.root_run_lease_token, session.session_id)
          .error();
    }
    // The session was already stored, so this insert is expected to hit the session_id conflict
    // and turn into an update. Columns missing from the SET list, such as owner_account_id and
    // archived_at, keep their stored values, and the final WHERE stops the update when the project
    // differs.
    Result<sqldb::ExecResult> updated = tx.Exec(
        ctx,
        "INSERT INTO agent_sessions (owner_account_id, session_id, project_id, title, engine_id, "
        "engine_session_id, engine_instruction_digest, engine_runtime_route, last_status, "
        "last_message, archived_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (session_id) DO UPDATE SET title = excluded.title, "
        "engine_id = excluded.engine_id, engine_session_id = excluded.engine_session_id, "
        "engine_instruction_digest = excluded.engine_instruction_digest, "
        "engine_runtime_route = excluded.engine_runtime_route, "
        "last_status = excluded.last_status, last_message = excluded.last_message, "
        "updated_at = excluded.updated_at WHERE agent_sessions.project_id = excluded.project_id",
        session.owner_account_id, session.session_id, session.project_id, session.title,
        session.engine_id, session.engine_session_id, session.engine_instruction_digest,
        session.engine_runtime_route, session.last_status, session.last_message,
        session.archived_at, session.updated_at);
    if (!updated.ok()) return Errorf("upserting agent session: %w", updated.error());
    // Zero rows means that the WHERE on project_id failed. For a session "s" stored under "p1", an
    // upsert of "s" with an empty project ends here, and the error makes the transaction fail.
    if (updated->rows_affected == 0) return ErrAgentCommandPayloadConflict();
    return Error();
  });
}

// The archived_at IS NULL guard keeps the first archive time: archiving at 30 and again at 31
// leaves 30 and returns false the second time.
Result<bool> AgentSessionRepository::ArchiveAgentSession(const Context& ctx,
                                                         std::string_view project_id,
                                                         std::string_view session_id,
                                                         Time at) const {
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  Result<sqldb::ExecResult> res =
      db_->Exec(ctx,
                "UPDATE agent_sessions SET archived_at = ?, updated_at = ? "
                "WHERE project_id = ? AND session_id = ? AND archived_at IS NULL",
                at, at, TrimID(project_id), TrimID(session_id));
  if (!res.ok()) return Errorf("archiving agent session: %w", res.error());
  return res->rows_affected == 1;
}

// Sets updated_at to the restore time as well, so the session takes its place in the newest-first
// lists by when it was restored, not by its last run.
Result<bool> AgentSessionRepository::RestoreAgentSession(const Context& ctx,
                                                         std::string_view project_id,
                                                         std::string_view session_id,
                                                         Time at) const {
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  Result<sqldb::ExecResult> res =
      db_->Exec(ctx,
                "UPDATE agent_sessions SET archived_at = NULL, updated_at = ? "
                "WHERE project_id = ? AND session_id = ? AND archived_at IS NOT NULL",
                at, TrimID(project_id), TrimID(session_id));
  if (!res.ok()) return Errorf("restoring agent session: %w", res.error());
  return res->rows_affected == 1;
}

// Clears dependent rows first and the session row last. The result speaks of the session row
// alone: the dependent deletes run whether or not that row exists, so false does not mean that
// nothing was removed.
Result<bool> AgentSessionRepository::DeleteAgentSession(const Context& ctx,
                                                        std::string_view project_id,
                                                        std::string_view session_id) const {
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  const std::string project = TrimID(project_id);
  const std::string session = TrimID(session_id);
  // Written from inside the transaction callback, whose own return value can only carry an error.
  bool deleted = false;
  Error err = Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // The ids must be read before anything is deleted, since the tables in kWorkflowRows are
    // matched by workflow_id and agent_workflows is what ties those ids to the session.
    Result<std::vector<std::string>> workflows = tx.Select<std::string>(
        ctx, "SELECT id FROM agent_workflows WHERE project_id = ? AND session_id = ?", project,
        session);
    if (!workflows.ok()) return Errorf("listing agent session workflows: %w", workflows.error());
    for (const SessionTable& t : kSessionRows) {
      Result<sqldb::ExecResult> res = tx.Exec(
          ctx, "DELETE FROM " + std::string(t.table) + " WHERE project_id = ? AND session_id = ?",
          project, session);
      if (!res.ok()) return Errorf("deleting agent session %s: %w", t.label, res.error());
    }
    if (!workflows->empty()) {
      for (const SessionTable& t : kWorkflowRows) {
        // The ids are passed on in chunks, so one DELETE does not have to bind the whole list for
        // a session with many workflows.
        Error chunked = ForChunks(*workflows, [&](std::vector<std::string> chunk) -> Error {
          return tx
              .Exec(ctx,
                    "DELETE FROM " + std::string(t.table) +
                        " WHERE project_id = ? AND workflow_id IN ?",
                    project, chunk)
              .error();
        });
        if (chunked) return Errorf("deleting agent session %s: %w", t.label, chunked);
      }
      // Runs after the loop over kWorkflowRows, so rows that refer to a workflow are gone before
      // the workflow is.
      Error chunked = ForChunks(*workflows, [&](std::vector<std::string> chunk) -> Error {
        return tx
            .Exec(ctx, "DELETE FROM agent_workflows WHERE project_id = ? AND id IN ?", project,
                  chunk)
            .error();
      });
      if (chunked) return Errorf("deleting agent session workflows: %w", chunked);
    }
    Result<sqldb::ExecResult> res =
        tx.Exec(ctx, "DELETE FROM agent_sessions WHERE project_id = ? AND session_id = ?", project,
                session);
    if (!res.ok()) return Errorf("deleting agent session: %w", res.error());
    deleted = res->rows_affected == 1;
    return Error();
  });
  // Checked before `deleted` is used, because the flag may already be true when the transaction
  // fails afterwards.
  if (err) return err;
  return deleted;
}

Error AgentSessionRepository::ReconcileInterruptedRuns(const Context& ctx,
                                                       const std::vector<std::string>& statuses,
                                                       std::string_view message,
                                                       std::string_view at) const {
  // Nothing can match an empty list, so this is a success even without a database, and the IN
  // clause below is never given an empty list.
  if (statuses.empty()) return Error();
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  const Time when = domain::TimeFromString(at);
  // An empty project_id has no row in projects, so it needs its own branch beside the subquery.
  // The status filter also makes a repeat harmless as long as "paused" is not among the given
  // statuses: rows already paused no longer match.
  Result<sqldb::ExecResult> res = db_->Exec(
      ctx,
      "UPDATE agent_sessions SET last_status = 'paused', last_message = ?, updated_at = ? "
      "WHERE last_status IN ? AND (project_id = '' OR project_id IN "
      "(SELECT id FROM projects WHERE storage_mode = ?))",
      std::string(message), when, statuses, std::string(kIndexDocumentDBStorage));
  if (!res.ok()) return Errorf("reconciling interrupted agent sessions: %w", res.error());
  return Error();
}

// Both the revision and the active workflow must match. The comparison and the write happen in one
// UPDATE, so of two callers that read the same revision only one can succeed; the other finds the
// revision already raised and gets false.
Result<bool> AgentSessionRepository::CompareAndSwapWorkflowState(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    const std::optional<std::string>& expected_active_workflow_id,
    const std::optional<std::string>& active_workflow_id,
    const std::optional<std::string>& pending_final_delivery_id, int64_t expected_revision) const {
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  std::string sql =
      "UPDATE agent_session_control SET active_workflow_id = ?, pending_final_delivery_id = ?, "
      "revision = ? WHERE project_id = ? AND session_id = ? AND revision = ? AND ";
  sqldb::Args args =
      sqldb::MakeArgs(active_workflow_id, pending_final_delivery_id, expected_revision + 1,
                      TrimID(project_id), TrimID(session_id), expected_revision);
  // In SQL "= NULL" is never true, so an expected absence needs IS NULL. The bound id is pushed
  // last because its placeholder stands at the end of the statement.
  if (expected_active_workflow_id) {
    sql += "active_workflow_id = ?";
    args.push_back(sqldb::ToValue(TrimID(*expected_active_workflow_id)));
  } else {
    sql += "active_workflow_id IS NULL";
  }
  Result<sqldb::ExecResult> res = db_->ExecArgs(ctx, sql, std::move(args));
  if (!res.ok()) return Errorf("compare-and-swap agent session workflow state: %w", res.error());
  return res->rows_affected == 1;
}

// The end time alone decides whether the lease is free. The owner is not compared, so the current
// holder cannot extend its lease by claiming again and is refused until the lease ends or is
// released.
Result<RootRunLeaseClaim> AgentSessionRepository::ClaimRootRunLease(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view root_run_id, std::string_view owner, Time now, Time until) const {
  const std::string project = TrimID(project_id);
  const std::string session = TrimID(session_id);
  const std::string run = TrimID(root_run_id);
  const std::string holder = TrimID(owner);
  // An until equal to now is refused as well, since such a lease would already count as run out
  // under the <= comparison below.
  if (project.empty() || session.empty() || run.empty() || holder.empty() || !until.After(now)) {
    return ErrAgentExecutionRequestIncomplete();
  }
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  // Testing and taking the lease in one UPDATE keeps two claimants from both winning. With a lease
  // until 40, a claim at 39 matches no row and a claim at 40 takes it. The token is raised in SQL
  // from the stored value, so a former holder's token no longer fits.
  Result<sqldb::ExecResult> res =
      db_->Exec(ctx,
                "UPDATE agent_session_control SET root_run_id = ?, root_run_lease_owner = ?, "
                "root_run_lease_until = ?, root_run_lease_token = root_run_lease_token + 1 "
                "WHERE project_id = ? AND session_id = ? AND "
                "(root_run_lease_until IS NULL OR root_run_lease_until <= ?)",
                run, holder, until, project, session, now);
  if (!res.ok()) return Errorf("claiming root-run lease: %w", res.error());
  RootRunLeaseClaim claim;
  // Either the lease is still held or no control row matches the project and session; the caller
  // gets claimed = false and an empty session in both cases.
  if (res->rows_affected == 0) return claim;
  Result<AgentSessionModel> row =
      GetWrapped(ctx, *db_, "reading claimed root-run lease",
                 SelectIndexRows() + "WHERE s.project_id = ? AND s.session_id = ?",
                 {sqldb::ToValue(project), sqldb::ToValue(session)});
  if (!row.ok()) {
    // GetWrapped has already prefixed storage errors but hands back a missing row bare, so only
    // that case gets the context here. It is an error rather than an unclaimed result because the
    // UPDATE had matched a row.
    if (Is(row.error(), sqldb::ErrRecordNotFound())) {
      return Errorf("reading claimed root-run lease: %w", row.error());
    }
    return row.error();
  }
  claim.claimed = true;
  claim.session = std::move(row).value();
  return claim;
}

// Needs both the owner and the token of the claim, so a holder whose lease was taken over cannot
// free its successor's. The end time is not checked: a lease that ran out can still be released
// while nobody else has claimed it.
Result<bool> AgentSessionRepository::ReleaseRootRunLease(const Context& ctx,
                                                         std::string_view project_id,
                                                         std::string_view session_id,
                                                         std::string_view owner,
                                                         int64_t token) const {
  const std::string project = TrimID(project_id);
  const std::string session = TrimID(session_id);
  const std::string holder = TrimID(owner);
  // Claims raise the token by one from a starting value of 0, so 0 stands for no claim and is
  // refused.
  if (project.empty() || session.empty() || holder.empty() || token == 0) {
    return ErrAgentExecutionRequestIncomplete();
  }
  if (!db_) return Error(std::string(kSessionRepositoryMissingDB));
  // Clears the run, owner and end time but not the token. After a release with token 2 the next
  // claim gets 3, so an old token does not come back into use. A second release finds a null owner
  // and returns false.
  Result<sqldb::ExecResult> res =
      db_->Exec(ctx,
                "UPDATE agent_session_control SET root_run_id = NULL, root_run_lease_owner = NULL, "
                "root_run_lease_until = NULL WHERE project_id = ? AND session_id = ? AND "
                "root_run_lease_owner = ? AND root_run_lease_token = ?",
                project, session, holder, token);
  if (!res.ok()) return Errorf("releasing root-run lease: %w", res.error());
  return res->rows_affected == 1;
}

}  // namespace pluvo::repository::agents
