/*
 * Agent sessions, their runs, the events that announce finished runs and the receipts of user
 * messages are kept in SQL here, with revisions guarding the session and run updates. A write
 * names the revision it expects in its WHERE clause, and when no row changes a second query
 * decides between a conflict and a missing row. Admitting, checkpointing and finishing a run
 * update the session first and then the run in one transaction, so the two move together or not at
 * all. Finishing also arms the run's terminal event in the same UPDATE. Workers then claim that
 * event under a numbered lease and must present the number to publish, retry or fail it.
 */
#include "services/server/internal/repository/agents/coordinator_state_store.h"

#include "packages/agent/errors.h"
#include "packages/agent/identifier.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::agents {
namespace {

// Callers see the global scope under this name, while the tables store it as an empty project_id.
// DatabaseProjectID and CoordinatorProjectID translate between the two.
constexpr std::string_view kGlobalProject = "global";
constexpr std::string_view kDocumentDBStorage = "document-db-v1";
// The event id is derived from the run id, so run "r1" gives "agent-terminal-r1" however often it
// is computed. That fits the unique index on terminal_event_id: two runs cannot share an event.
constexpr std::string_view kTerminalEventPrefix = "agent-terminal-";
// This caps how many due runs one ClaimNextTerminalEvent call looks at. Having several candidates
// lets a worker move on when others win the first ones.
constexpr int kDueTerminalEventBatch = 16;
constexpr int kMaxDebugRuns = 200;

// Only the global scope and projects kept in the document database take part in running
// lists and the outbox; sessions of projects in other storage modes are left alone.
constexpr std::string_view kTakingPart =
    " AND (project_id = '' OR project_id IN (SELECT id FROM projects WHERE storage_mode = ?))";
// The fragment begins with " AND", so it has to follow an existing WHERE condition and come before
// any ORDER BY. It takes one argument, the account.
constexpr std::string_view kOwnedSessions =
    " AND session_id IN (SELECT session_id FROM agent_sessions WHERE owner_account_id = ?)";

Error ValidateIdentifier(std::string_view label, std::string_view value) {
  return agent::internal::ValidateRequiredIdentifier(label, value);
}

// An empty id is refused before anything else, because '' is the stored form of the global scope
// and letting it through would turn a missing project into the global one. So "global" becomes "",
// "p1" stays "p1", and "" is an error.
Result<std::string> DatabaseProjectID(const agent::ProjectID& project) {
  if (project.empty()) return Errorf("%w: invalid project id", agent::ErrInvalidArgument());
  if (project.String() == kGlobalProject) return std::string();
  PLUVO_TRY(ValidateIdentifier("project id", project.String()));
  return project.String();
}

// This is the inverse of DatabaseProjectID for what that function stores: "" reads back as
// "global" and "p1" as "p1".
agent::ProjectID CoordinatorProjectID(const std::string& stored) {
  return agent::ProjectID(stored.empty() ? std::string(kGlobalProject) : stored);
}

// The account the context acts for narrows every session and run statement to that
// account's sessions; without one nothing is narrowed.
void ScopeToAccount(const Context& ctx, std::string* sql, sqldb::Args* args) {
  // The account becomes the last argument so far, which matches the "?" that is appended at the
  // end of the text. Callers must therefore have pushed the arguments of all earlier placeholders,
  // and add ORDER BY or LIMIT afterwards.
  const std::string account = domain::AccountID(ctx);
  if (account.empty()) return;
  sql->append(kOwnedSessions);
  args->push_back(sqldb::ToValue(account));
}

template <typename... A>
sqldb::Args MakeArgs(A&&... args) {
  // The fold over the comma operator runs from left to right, so the values land in the order in
  // which they were written. That order is what ties them to the "?" placeholders.
  sqldb::Args out;
  (out.push_back(sqldb::ToValue(std::forward<A>(args))), ...);
  return out;
}

Result<int64_t> Count(const Context& ctx, sqldb::Handle& db, const std::string& sql,
                      sqldb::Args args) {
  int64_t n = 0;
  Error err = db.QueryArgs(ctx, sql, std::move(args),
                           [&](const sqldb::Row& row) -> Error { return row.Scan(&n); });
  if (err) return err;
  return n;
}

// One conditional write, the number of rows it changed. On PostgreSQL every statement is
// serializable: a writer that lost the race for a row fails with a serialization error and
// is run again, when it no longer matches, so the loser sees no change rather than an error.
Result<int64_t> ExecConditional(const Context& ctx, sqldb::Handle& db, const std::string& sql,
                                const sqldb::Args& args) {
  // The number is assigned inside the callback, so when the transaction is run again the last
  // attempt overwrites what an earlier one reported. The arguments are taken by const reference
  // and not moved for the same reason: a second attempt needs them intact.
  int64_t changed = 0;
  Error err = Transaction(ctx, db, [&](sqldb::Handle& tx) -> Error {
    PLUVO_ASSIGN_OR_RETURN(sqldb::ExecResult res, tx.ExecArgs(ctx, sql, args));
    changed = res.rows_affected;
    return Error();
  });
  if (err) return err;
  return changed;
}

AgentCoordinatorSessionModel SessionModel(const agent::Session& s, std::string project_id) {
  AgentCoordinatorSessionModel m;
  m.session_id = s.id.String();
  m.project_id = std::move(project_id);
  m.title = s.title;
  m.status = s.status.String();
  // Without a binding the five engine fields stay at their initial values, and SessionSnapshot
  // turns empty ones back into a session without a binding.
  if (s.engine_binding) {
    m.configuration_id = s.engine_binding->configuration_id;
    m.engine_id = s.engine_binding->engine_id;
    m.engine_session_id = s.engine_binding->session_id;
    m.engine_instruction_digest = s.engine_binding->instruction_digest;
    m.runtime_route = s.engine_binding->runtime_route;
  }
  m.active_run_id = s.active_run_id.String();
  m.last_run_id = s.last_run_id.String();
  m.last_run_status = s.last_run_status.String();
  m.last_message = s.last_message;
  m.revision = static_cast<int64_t>(s.revision);
  m.created_at = s.created_at;
  m.updated_at = s.updated_at;
  m.archived_at = s.archived_at;
  return m;
}

// "SET ..." of every session column but the two keys, and its arguments.
std::string SessionUpdates(const agent::Session& s, sqldb::Args* args) {
  // The project id is passed as "" because neither key column is written by this statement. *args
  // is assigned, not extended, so this function must be called before the caller pushes the values
  // of its WHERE clause.
  AgentCoordinatorSessionModel m = SessionModel(s, "");
  *args = MakeArgs(m.title, m.status, m.engine_id, m.engine_session_id, m.engine_instruction_digest,
                   m.runtime_route, m.configuration_id, m.active_run_id, m.last_run_id,
                   m.last_run_status, m.last_message, m.revision, m.created_at, m.updated_at,
                   m.archived_at);
  // The fifteen placeholders follow the order of the MakeArgs list above, from title to
  // archived_at, and a new column has to go into both at the same position. The caller's first
  // WHERE value is then the sixteenth argument. The trailing space lets "WHERE" be appended
  // directly.
  return "UPDATE agent_session_state SET title = ?, status = ?, engine_id = ?, "
         "engine_session_id = ?, engine_instruction_digest = ?, runtime_route = ?, "
         "configuration_id = ?, active_run_id = ?, last_run_id = ?, last_run_status = ?, "
         "last_message = ?, revision = ?, created_at = ?, updated_at = ?, archived_at = ? ";
}

Result<agent::Session> SessionSnapshot(const AgentCoordinatorSessionModel& m) {
  // Both columns may be NULL in the table, and they are dereferenced below without another check.
  // A row without them is reported as an error instead of being given a made-up time.
  if (!m.created_at || !m.updated_at) {
    return Errorf("%w: coordinator session timestamps are missing", agent::ErrInvalidArgument());
  }
  agent::Session s;
  s.id = agent::SessionID(m.session_id);
  s.project_id = CoordinatorProjectID(m.project_id);
  s.title = m.title;
  s.status = m.status;
  s.active_run_id = agent::RunID(m.active_run_id);
  s.last_run_id = agent::RunID(m.last_run_id);
  s.last_run_status = m.last_run_status;
  s.last_message = m.last_message;
  s.revision = static_cast<uint64_t>(m.revision);
  s.created_at = *m.created_at;
  s.updated_at = *m.updated_at;
  s.archived_at = m.archived_at;
  // Any one of these three fields is enough for a binding. configuration_id and runtime_route do
  // not count by themselves: a row that has only a runtime route reads back as a session without a
  // binding.
  if (!m.engine_id.empty() || !m.engine_session_id.empty() ||
      !m.engine_instruction_digest.empty()) {
    s.engine_binding = agent::EngineBinding{.configuration_id = m.configuration_id,
                                            .engine_id = m.engine_id,
                                            .session_id = m.engine_session_id,
                                            .instruction_digest = m.engine_instruction_digest,
                                            .runtime_route = m.runtime_route};
  }
  // A row that does not form a valid session ends in an error here, so callers do not receive a
  // half-usable snapshot.
  if (Error err = s.Validate()) return Errorf("mapping coordinator session: %w", err);
  return s;
}

Result<std::string> ExecutionJSON(const agent::Run& run) {
  return json::MarshalChecked(run.execution);
}

// The run is validated before it is mapped, so an invalid one does not reach the table. The
// terminal event fields are not set here, which leaves arming the event to RunUpdates when the run
// ends.
Result<AgentRunModel> RunModel(const agent::Run& run) {
  PLUVO_TRY(run.Validate());
  PLUVO_ASSIGN_OR_RETURN(std::string project_id, DatabaseProjectID(run.project_id));
  AgentRunModel m;
  m.run_id = run.id.String();
  m.session_id = run.session_id.String();
  m.project_id = std::move(project_id);
  m.status = run.status.String();
  m.prompt_digest = run.prompt_digest;
  PLUVO_ASSIGN_OR_RETURN(m.execution_json, ExecutionJSON(run));
  m.message = run.message;
  m.revision = static_cast<int64_t>(run.revision);
  m.created_at = run.created_at;
  m.started_at = run.started_at;
  m.completed_at = run.completed_at;
  return m;
}

// "SET ..." of the columns a checkpoint or completion rewrites; a terminal run also arms its
// terminal event afresh.
Result<std::string> RunUpdates(const agent::Run& run, sqldb::Args* args) {
  // The run, session and project ids and prompt_digest are not among the rewritten columns: a
  // later snapshot with another digest does not change the stored one. As in SessionUpdates, *args
  // is replaced, so the caller adds its WHERE values afterwards.
  PLUVO_ASSIGN_OR_RETURN(std::string execution, ExecutionJSON(run));
  *args = MakeArgs(run.status.String(), execution, run.message, static_cast<int64_t>(run.revision),
                   run.created_at, run.started_at, run.completed_at);
  std::string sql =
      "UPDATE agent_runs SET status = ?, execution_json = ?, message = ?, revision = ?, "
      "created_at = ?, started_at = ?, completed_at = ?";
  // Arming happens in the UPDATE that stores the terminal status, so there is no moment at which a
  // run has ended but its event is missing. Attempt and token go back to 0 and a claim adds 1 to
  // each, so the first lease carries token 1; that is why 0 can be refused as a token elsewhere.
  // It follows that writing a terminal snapshot again makes the event pending once more.
  if (run.status.Terminal()) {
    sql +=
        ", terminal_event_id = ?, terminal_event_status = 'pending', terminal_event_attempt = 0, "
        "terminal_event_next_attempt_at = NULL, terminal_event_lease_owner = NULL, "
        "terminal_event_lease_until = NULL, terminal_event_lease_token = 0, "
        "terminal_event_last_error = '', terminal_event_published_at = NULL";
    // The event id is the one added column with a placeholder. Its "?" comes after the seven of
    // the base statement, so it is pushed as the eighth argument, before anything the caller
    // appends.
    args->push_back(sqldb::ToValue(std::string(kTerminalEventPrefix) + run.id.String()));
  }
  return sql + " ";
}

Result<agent::Run> RunSnapshot(const AgentRunModel& m) {
  agent::Run run;
  run.id = agent::RunID(m.run_id);
  run.session_id = agent::SessionID(m.session_id);
  run.project_id = CoordinatorProjectID(m.project_id);
  run.status = m.status;
  run.prompt_digest = m.prompt_digest;
  run.message = m.message;
  run.revision = static_cast<uint64_t>(m.revision);
  run.created_at = m.created_at;
  run.started_at = m.started_at;
  run.completed_at = m.completed_at;
  // Two stored forms mean that there is no checkpoint: the empty string and the JSON text null,
  // which is also the column's default. Anything else has to decode completely, or the run cannot
  // be read.
  if (!m.execution_json.empty() && m.execution_json != "null") {
    agent::EngineCheckpoint checkpoint;
    if (Error err = json::UnmarshalComplete(m.execution_json, &checkpoint)) {
      return Errorf("decoding run execution checkpoint: %w", err);
    }
    run.execution = std::move(checkpoint);
  }
  if (Error err = run.Validate()) return Errorf("mapping coordinator run: %w", err);
  return run;
}

// The column list is built from the model type, so the selected columns follow the struct into
// which the rows are read. The trailing space is needed because callers append "WHERE" directly.
std::string SelectSessions() {
  return "SELECT " + ColumnList<AgentCoordinatorSessionModel>() + " FROM agent_session_state ";
}

std::string SelectRuns() { return "SELECT " + ColumnList<AgentRunModel>() + " FROM agent_runs "; }

// A failed session write: a conflict while the session is still stored (under any project,
// revision or run), else not found. Outside the context's account the session is absent.
Error ClassifySessionMiss(const Context& ctx, sqldb::Handle& db, const std::string& session_id) {
  // The lookup goes by session id and leaves out the project and the expected revision on purpose:
  // the write has just failed on one of its conditions, and the question left is whether the
  // session exists. If the caller expected revision 4 and the row is at 5, the count is 1 and the
  // answer is a conflict; if the row is gone it is not found. Revision 0 counts as absent, as it
  // does in the reads.
  std::string sql =
      "SELECT COUNT(*) FROM agent_session_state WHERE session_id = ? AND revision > 0";
  sqldb::Args args = MakeArgs(session_id);
  ScopeToAccount(ctx, &sql, &args);
  Result<int64_t> n = Count(ctx, db, sql, std::move(args));
  if (!n.ok()) return Errorf("classifying coordinator session compare-and-swap: %w", n.error());
  return *n > 0 ? agent::ErrRevisionConflict() : agent::ErrNotFound();
}

// No account condition is added here. Its one caller, CommitRunSnapshots, gets this far after
// updating the session row under the account's scope in the same transaction.
Error ClassifyRunMiss(const Context& ctx, sqldb::Handle& db, const std::string& session_id,
                      const std::string& run_id) {
  Result<int64_t> n =
      Count(ctx, db, "SELECT COUNT(*) FROM agent_runs WHERE session_id = ? AND run_id = ?",
            MakeArgs(session_id, run_id));
  if (!n.ok()) return Errorf("classifying coordinator run compare-and-swap: %w", n.error());
  return *n > 0 ? agent::ErrRevisionConflict() : agent::ErrNotFound();
}

// One row that cannot be mapped fails the whole list instead of being left out. The error gives
// the row's position counted from 0, so "coordinator session 2" is the third row returned.
Result<std::vector<agent::Session>> MapSessions(
    const std::vector<AgentCoordinatorSessionModel>& rows, std::string_view what) {
  std::vector<agent::Session> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    Result<agent::Session> s = SessionSnapshot(rows[i]);
    if (!s.ok()) return Errorf("mapping %s %d: %w", what, static_cast<int64_t>(i), s.error());
    out.push_back(std::move(s).value());
  }
  return out;
}

Result<AgentTerminalEventDelivery> TerminalEventDelivery(const AgentRunModel& m) {
  PLUVO_ASSIGN_OR_RETURN(agent::Run run, RunSnapshot(m));
  // A delivery is handed out when the run has ended, the event has an id, and the row holds a
  // complete lease: status, owner, end time, and token and attempt above 0. The optional columns
  // are tested before they are dereferenced, so the order within each pair of conditions matters.
  // Whether the lease has run out is not asked here; the fence in the later statements does that.
  const bool live = run.status.Terminal() && m.terminal_event_id &&
                    !agent::internal::Blank(*m.terminal_event_id) &&
                    m.terminal_event_status == "leased" && m.terminal_event_lease_owner &&
                    !agent::internal::Blank(*m.terminal_event_lease_owner) &&
                    m.terminal_event_lease_until && !m.terminal_event_lease_until->IsZero() &&
                    m.terminal_event_lease_token > 0 && m.terminal_event_attempt > 0;
  if (!live) {
    return Errorf("%w: invalid terminal Agent event delivery for run %s",
                  agent::ErrInvalidArgument(), m.run_id);
  }
  AgentTerminalEventDelivery d;
  d.event_id = strings::TrimSpaceCopy(*m.terminal_event_id);
  d.run = std::move(run);
  d.attempt = static_cast<uint64_t>(m.terminal_event_attempt);
  d.lease_owner = strings::TrimSpaceCopy(*m.terminal_event_lease_owner);
  d.lease_token = static_cast<uint64_t>(m.terminal_event_lease_token);
  d.lease_until = *m.terminal_event_lease_until;
  d.last_error = strings::TrimSpaceCopy(m.terminal_event_last_error);
  return d;
}

// The fence of an acknowledgement or retry: the owner's own, newest, unexpired lease.
constexpr std::string_view kLeaseFence =
    "WHERE run_id = ? AND terminal_event_status = 'leased' AND terminal_event_lease_owner = ? "
    "AND terminal_event_lease_token = ? AND terminal_event_lease_until > ?";

}  // namespace

// The public methods that call this do so first, so a context that is already done ends the call
// before any statement is sent.
Error AgentCoordinatorStateStore::ValidateContext(const Context& ctx) const {
  if (!db_) return Errorf("%w: coordinator state store is nil", agent::ErrInvalidArgument());
  if (ctx.Done()) return ctx.Err();
  return Error();
}

// Sessions.

Error AgentCoordinatorStateStore::CreateSession(const Context& ctx, const agent::Session& session) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(session.Validate());
  PLUVO_ASSIGN_OR_RETURN(std::string project_id, DatabaseProjectID(session.project_id));
  AgentCoordinatorSessionModel row = SessionModel(session, project_id);
  // The identity row goes in first because the state row refers to it. Both are written in one
  // transaction: if the second insert fails, the identity does not stay behind and block the
  // session id.
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Any unique index is an arbiter, so a racing first insert is not an error.
    Result<sqldb::ExecResult> identity =
        tx.Exec(ctx,
                "INSERT INTO agent_sessions (session_id, project_id, owner_account_id, "
                "updated_at) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
                row.session_id, row.project_id, domain::AccountID(ctx), session.updated_at);
    if (!identity.ok())
      return Errorf("creating coordinator session identity: %w", identity.error());
    // ON CONFLICT DO NOTHING reports an existing session as zero inserted rows, not as an error.
    // Without this check the code would go on to insert a state for a session that somebody else
    // created.
    if (identity->rows_affected != 1) return agent::ErrAlreadyExists();
    sqldb::Args args;
    AppendInsertArgs(row, &args);
    return tx
        .ExecArgs(ctx, InsertSQL<AgentCoordinatorSessionModel>("agent_session_state", 1),
                  std::move(args))
        .error();
  });
}

Result<agent::Session> AgentCoordinatorStateStore::LoadSession(const Context& ctx,
                                                               const agent::SessionID& session) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(ValidateIdentifier("session id", session.String()));
  // The column's default revision is 0, so a state row that was inserted without a revision exists
  // in the table but is not a session to this store.
  std::string sql = SelectSessions() + "WHERE session_id = ? AND revision > 0";
  sqldb::Args args = MakeArgs(session.String());
  ScopeToAccount(ctx, &sql, &args);
  Result<AgentCoordinatorSessionModel> row =
      GetArgs<AgentCoordinatorSessionModel>(ctx, *db_, sql, std::move(args));
  if (!row.ok()) {
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return agent::ErrNotFound();
    return Errorf("loading coordinator session: %w", row.error());
  }
  return SessionSnapshot(*row);
}

// An empty status lists active and archived sessions alike. Any other value than the two known
// ones is an error, so a misspelt status is not mistaken for a project without sessions.
Result<std::vector<agent::Session>> AgentCoordinatorStateStore::ListSessions(
    const Context& ctx, const agent::ProjectID& project, const agent::SessionStatus& status) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_ASSIGN_OR_RETURN(std::string project_id, DatabaseProjectID(project));
  if (!status.empty() && status != agent::kSessionActive && status != agent::kSessionArchived) {
    return Errorf("%w: unsupported session status %q", agent::ErrInvalidArgument(),
                  status.String());
  }
  std::string sql = SelectSessions() + "WHERE project_id = ? AND revision > 0";
  sqldb::Args args = MakeArgs(project_id);
  if (!status.empty()) {
    sql += " AND status = ?";
    args.push_back(sqldb::ToValue(status.String()));
  }
  // The account's "?" is appended after the optional status condition and its argument goes in at
  // the same moment, so text and values stay aligned with or without a status. ORDER BY has to
  // wait until after this call.
  ScopeToAccount(ctx, &sql, &args);
  // Sessions updated at the same time are ordered by id, which keeps the list the same from one
  // call to the next.
  sql += " ORDER BY updated_at DESC, session_id ASC";
  Result<std::vector<AgentCoordinatorSessionModel>> rows =
      SelectArgs<AgentCoordinatorSessionModel>(ctx, *db_, sql, std::move(args));
  if (!rows.ok()) return Errorf("listing coordinator sessions: %w", rows.error());
  return MapSessions(*rows, "coordinator session");
}

Result<std::vector<agent::Session>> AgentCoordinatorStateStore::ListRunningSessions(
    const Context& ctx) {
  PLUVO_TRY(ValidateContext(ctx));
  // A session counts as running when it names an active run and that run's last known status is
  // running; one whose active run is merely queued is left out. The first placeholder takes the
  // status and the second, inside kTakingPart, the storage mode.
  std::string sql = SelectSessions() +
                    "WHERE revision > 0 AND active_run_id <> '' AND last_run_status = ?" +
                    std::string(kTakingPart);
  sqldb::Args args = MakeArgs(std::string(agent::kRunRunning), std::string(kDocumentDBStorage));
  ScopeToAccount(ctx, &sql, &args);
  sql += " ORDER BY updated_at DESC, session_id ASC";
  Result<std::vector<AgentCoordinatorSessionModel>> rows =
      SelectArgs<AgentCoordinatorSessionModel>(ctx, *db_, sql, std::move(args));
  if (!rows.ok()) return Errorf("listing running coordinator sessions: %w", rows.error());
  return MapSessions(*rows, "running coordinator session");
}

Error AgentCoordinatorStateStore::CompareAndSwapSession(const Context& ctx,
                                                        const agent::SessionMutation& mutation) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(mutation.Validate());
  PLUVO_ASSIGN_OR_RETURN(std::string project_id, DatabaseProjectID(mutation.session.project_id));
  sqldb::Args args;
  // The WHERE clause does the comparing and the UPDATE the swapping, in one statement. If two
  // callers both read revision 3, the first one's write moves the row on, and the second, still
  // asking for revision 3, changes nothing. The condition holds because the new snapshot carries
  // its own revision into the row.
  std::string sql = SessionUpdates(mutation.session, &args) +
                    "WHERE session_id = ? AND project_id = ? AND revision = ?";
  args.push_back(sqldb::ToValue(mutation.session.id.String()));
  args.push_back(sqldb::ToValue(project_id));
  args.push_back(sqldb::ToValue(mutation.expected_revision));
  ScopeToAccount(ctx, &sql, &args);
  Result<int64_t> changed = ExecConditional(ctx, *db_, sql, args);
  if (!changed.ok()) return Errorf("updating coordinator session: %w", changed.error());
  if (*changed == 1) return Error();
  // The classification runs after the write's transaction has ended, so it describes the session
  // as it is now. A session deleted in between is reported as not found and not as a conflict.
  return ClassifySessionMiss(ctx, *db_, mutation.session.id.String());
}

Error AgentCoordinatorStateStore::DeleteSession(const Context& ctx,
                                                const agent::SessionDeletion& deletion) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(deletion.Validate());
  PLUVO_ASSIGN_OR_RETURN(std::string project_id, DatabaseProjectID(deletion.project_id));
  const std::string session_id = deletion.session_id.String();
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // A session with an active run is not deleted. The row is still there, so ClassifySessionMiss
    // reports this case as a revision conflict, even when the expected revision was right.
    std::string sql =
        "DELETE FROM agent_session_state WHERE session_id = ? AND project_id = ? AND "
        "revision = ? AND active_run_id = ''";
    sqldb::Args args = MakeArgs(session_id, project_id, deletion.expected_revision);
    ScopeToAccount(ctx, &sql, &args);
    Result<sqldb::ExecResult> res = tx.ExecArgs(ctx, sql, std::move(args));
    if (!res.ok()) return Errorf("deleting coordinator session: %w", res.error());
    if (res->rows_affected != 1) return ClassifySessionMiss(ctx, tx, session_id);
    // The revision, project, account and active run were all checked by the delete above, so the
    // id alone is enough here. No statement names agent_runs: those rows go with the identity row
    // through the schema's foreign keys. An error at this point rolls back the removal of the
    // state too.
    Result<sqldb::ExecResult> identity =
        tx.Exec(ctx, "DELETE FROM agent_sessions WHERE session_id = ?", session_id);
    if (!identity.ok()) return Errorf("deleting coordinator session runs: %w", identity.error());
    return Error();
  });
}

Result<std::string> AgentCoordinatorStateStore::SessionAccount(const Context& ctx,
                                                               std::string_view session_id) {
  if (!db_) return Errorf("%w: coordinator state store is nil", agent::ErrInvalidArgument());
  std::string owner;
  // The flag separates an absent session from one whose owner is the empty string, which is what a
  // session created without an account has. The first is an error, the second a valid answer.
  bool found = false;
  Error err = db_->ForEach(
      ctx, "SELECT owner_account_id FROM agent_sessions WHERE session_id = ? LIMIT 1",
      [&](const sqldb::Row& row) -> Error {
        found = true;
        return row.Scan(&owner);
      },
      std::string(session_id));
  if (err) return err;
  if (!found) return agent::ErrNotFound();
  return owner;
}

// A context without an account passes for any session that exists. An account that is not the
// owner gets the same error as for a missing session, so it cannot tell the two apart. Example:
// with owner "a", a context for "b" gets not found, and one for "a" or for no account gets
// through.
Error AgentCoordinatorStateStore::RequireAccount(const Context& ctx, std::string_view session_id) {
  PLUVO_ASSIGN_OR_RETURN(std::string owner, SessionAccount(ctx, session_id));
  const std::string account = domain::AccountID(ctx);
  if (!account.empty() && account != owner) return agent::ErrNotFound();
  return Error();
}

// Runs.

Error AgentCoordinatorStateStore::AdmitRun(const Context& ctx,
                                           const agent::RunAdmission& admission) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(admission.Validate());
  PLUVO_ASSIGN_OR_RETURN(std::string project_id, DatabaseProjectID(admission.session.project_id));
  // The run is validated and encoded before the transaction starts, so a bad run costs no
  // statement and holds no lock.
  PLUVO_ASSIGN_OR_RETURN(AgentRunModel run, RunModel(admission.run));
  const std::string session_id = admission.session.id.String();
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    sqldb::Args args;
    // Besides the revision, the session must be active and have no active run, which is what
    // limits a session to one run at a time. Two admissions that both read revision 7 cannot both
    // succeed: after the first, the stored revision and active run no longer match what the second
    // asks for, and it ends in a conflict.
    std::string sql = SessionUpdates(admission.session, &args) +
                      "WHERE session_id = ? AND project_id = ? AND revision = ? AND status = ? "
                      "AND active_run_id = ''";
    args.push_back(sqldb::ToValue(session_id));
    args.push_back(sqldb::ToValue(project_id));
    args.push_back(sqldb::ToValue(admission.expected_session_revision));
    args.push_back(sqldb::ToValue(std::string(agent::kSessionActive)));
    ScopeToAccount(ctx, &sql, &args);
    Result<sqldb::ExecResult> res = tx.ExecArgs(ctx, sql, std::move(args));
    if (!res.ok()) return Errorf("admitting coordinator session run: %w", res.error());
    if (res->rows_affected != 1) return ClassifySessionMiss(ctx, tx, session_id);

    sqldb::Args insert_args;
    AppendInsertArgs(run, &insert_args);
    Result<sqldb::ExecResult> inserted = tx.ExecArgs(
        ctx, InsertSQL<AgentRunModel>("agent_runs", 1) + " ON CONFLICT (run_id) DO NOTHING",
        std::move(insert_args));
    if (!inserted.ok()) return Errorf("creating coordinator run: %w", inserted.error());
    // A run id that is already stored inserts nothing. Returning an error from the callback also
    // takes back the session update made above, so the session is not left pointing at a run that
    // was not admitted.
    if (inserted->rows_affected != 1) return agent::ErrAlreadyExists();

    // The receipt that started this run moves on in the same transaction, so it cannot say
    // 'admitted' for a run that does not exist. A run without such a receipt changes no rows here,
    // and that is not an error.
    return tx
        .Exec(ctx,
              "UPDATE agent_pending_messages SET state = 'admitted', revision = revision + 1 "
              "WHERE session_id = ? AND run_id = ? AND state = 'starting'",
              session_id, run.run_id)
        .error();
  });
}

Error AgentCoordinatorStateStore::CheckpointRun(const Context& ctx,
                                                const agent::RunCheckpoint& checkpoint) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(checkpoint.Validate());
  // Checkpoints and completions share one write path. The terminal event is armed there according
  // to the run's status, not according to which of the two methods was called.
  return CommitRunSnapshots(ctx, checkpoint.expected_session_revision, checkpoint.session,
                            checkpoint.expected_run_revision, checkpoint.run);
}

Error AgentCoordinatorStateStore::FinishRun(const Context& ctx,
                                            const agent::RunCompletion& completion) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(completion.Validate());
  // A completion differs in its validation and in passing prompt_taken, which lets the prompt's
  // receipt move to 'taken' in the same transaction that ends the run.
  return CommitRunSnapshots(ctx, completion.expected_session_revision, completion.session,
                            completion.expected_run_revision, completion.run,
                            completion.prompt_taken);
}

Error AgentCoordinatorStateStore::CommitRunSnapshots(const Context& ctx, uint64_t session_revision,
                                                     const agent::Session& session,
                                                     uint64_t run_revision, const agent::Run& run,
                                                     bool prompt_taken) {
  PLUVO_ASSIGN_OR_RETURN(std::string project_id, DatabaseProjectID(session.project_id));
  sqldb::Args run_args;
  // Encoding the checkpoint can fail, so it is done before the transaction is opened. The run's
  // WHERE values are pushed in the order of the four conditions on the next line.
  PLUVO_ASSIGN_OR_RETURN(std::string run_sql, RunUpdates(run, &run_args));
  run_sql += "WHERE run_id = ? AND session_id = ? AND project_id = ? AND revision = ?";
  run_args.push_back(sqldb::ToValue(run.id.String()));
  run_args.push_back(sqldb::ToValue(run.session_id.String()));
  run_args.push_back(sqldb::ToValue(project_id));
  run_args.push_back(sqldb::ToValue(run_revision));
  const std::string session_id = session.id.String();
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    sqldb::Args args;
    // The session must still name this run as its active one, in addition to having the expected
    // revision. A run that the session has already let go of can therefore no longer write its
    // state.
    std::string sql = SessionUpdates(session, &args) +
                      "WHERE session_id = ? AND project_id = ? AND revision = ? AND "
                      "active_run_id = ?";
    args.push_back(sqldb::ToValue(session_id));
    args.push_back(sqldb::ToValue(project_id));
    args.push_back(sqldb::ToValue(session_revision));
    args.push_back(sqldb::ToValue(run.id.String()));
    ScopeToAccount(ctx, &sql, &args);
    Result<sqldb::ExecResult> res = tx.ExecArgs(ctx, sql, std::move(args));
    if (!res.ok()) return Errorf("finishing coordinator session run: %w", res.error());
    if (res->rows_affected != 1) return ClassifySessionMiss(ctx, tx, session_id);

    // The statement and its arguments were built outside the callback and are passed without being
    // moved, so they are still whole if the transaction has to run again.
    Result<sqldb::ExecResult> updated = tx.ExecArgs(ctx, run_sql, run_args);
    if (!updated.ok()) return Errorf("finishing coordinator run: %w", updated.error());
    // When the session matched but the run did not, the error undoes the session update as well.
    // For example, if the session is at the expected revision 4 but the run is at 3 where 2 was
    // expected, both rows stay as they were and the caller gets a conflict.
    if (updated->rows_affected != 1) {
      return ClassifyRunMiss(ctx, tx, run.session_id.String(), run.id.String());
    }
    // Only a receipt in state 'admitted' moves. If NotePromptTaken got there first, the row
    // already says 'taken', this statement changes nothing and its revision is not raised a second
    // time.
    if (!prompt_taken) return Error();
    return tx
        .Exec(ctx,
              "UPDATE agent_pending_messages SET state = 'taken', revision = revision + 1 "
              "WHERE session_id = ? AND run_id = ? AND state = 'admitted'",
              session_id, run.id.String())
        .error();
  });
}

Result<agent::Run> AgentCoordinatorStateStore::LoadRun(const Context& ctx,
                                                       const agent::SessionID& session,
                                                       const agent::RunID& run) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(ValidateIdentifier("session id", session.String()));
  PLUVO_TRY(ValidateIdentifier("run id", run.String()));
  // Both ids have to match, so a run asked for under another session is not found even though its
  // id exists.
  std::string sql = SelectRuns() + "WHERE session_id = ? AND run_id = ?";
  sqldb::Args args = MakeArgs(session.String(), run.String());
  ScopeToAccount(ctx, &sql, &args);
  Result<AgentRunModel> row = GetArgs<AgentRunModel>(ctx, *db_, sql, std::move(args));
  if (!row.ok()) {
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return agent::ErrNotFound();
    return Errorf("loading coordinator run: %w", row.error());
  }
  return RunSnapshot(*row);
}

Result<agent::Run> AgentCoordinatorStateStore::LatestSessionCheckpoint(
    const Context& ctx, const agent::SessionID& session) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(ValidateIdentifier("session id", session.String()));
  // This finds the newest run that has a checkpoint, which need not be the newest run. If r1 has
  // one and the later r2 still holds 'null', r1 is returned. The two excluded values are the same
  // ones that RunSnapshot reads as no checkpoint, so the result has one to resume from.
  std::string sql =
      SelectRuns() + "WHERE session_id = ? AND execution_json <> '' AND execution_json <> 'null'";
  sqldb::Args args = MakeArgs(session.String());
  ScopeToAccount(ctx, &sql, &args);
  // Runs created at the same time are ordered by run id, so the choice among them does not vary
  // between calls.
  sql += " ORDER BY created_at DESC, run_id DESC LIMIT 1";
  Result<AgentRunModel> row = GetArgs<AgentRunModel>(ctx, *db_, sql, std::move(args));
  if (!row.ok()) {
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return agent::ErrNotFound();
    return Errorf("loading session execution checkpoint: %w", row.error());
  }
  return RunSnapshot(*row);
}

// Terminal-event outbox.

namespace {

// A lease has to end strictly after now. One that ended at now would already be open to others,
// since a claim accepts any lease whose end is at or before the current time.
Error CheckLease(std::string_view owner, Time now, Time lease_until) {
  if (owner.empty() || now.IsZero() || !lease_until.After(now)) {
    return Errorf("%w: invalid terminal event lease", agent::ErrInvalidArgument());
  }
  return Error();
}

// Due and not leased at now, of a project that takes part.
constexpr std::string_view kClaimable =
    " AND terminal_event_status IN ('pending', 'leased')"
    " AND (project_id = '' OR project_id IN (SELECT id FROM projects WHERE storage_mode = ?))"
    " AND (terminal_event_next_attempt_at IS NULL OR terminal_event_next_attempt_at <= ?)"
    " AND (terminal_event_lease_until IS NULL OR terminal_event_lease_until <= ?)";

}  // namespace

Result<AgentTerminalEventClaim> AgentCoordinatorStateStore::ClaimWithDB(const Context& ctx,
                                                                        const std::string& run_id,
                                                                        const std::string& owner,
                                                                        Time now,
                                                                        Time lease_until) {
  // The UPDATE tests again that the event is due, because a listing may be out of date by the time
  // it is used. Example: a claim at 100 until 130 takes token 1. At 110 another worker changes no
  // row; at 130 it can claim and gets token 2, after which an acknowledgement with token 1 matches
  // nothing. A crashed worker's event is freed in this way, with no separate cleanup.
  Result<int64_t> changed = ExecConditional(
      ctx, *db_,
      "UPDATE agent_runs SET terminal_event_status = 'leased', terminal_event_lease_owner = ?, "
      "terminal_event_lease_until = ?, terminal_event_lease_token = terminal_event_lease_token "
      "+ 1, terminal_event_attempt = terminal_event_attempt + 1 WHERE run_id = ?" +
          std::string(kClaimable),
      MakeArgs(owner, lease_until, run_id, std::string(kDocumentDBStorage), now, now));
  if (!changed.ok()) return Errorf("claiming terminal Agent event: %w", changed.error());
  // Zero rows means that the event is not due, is leased by someone else or does not take part.
  // That is a normal outcome, returned as an empty claim without an error.
  if (*changed == 0) return AgentTerminalEventClaim{};
  // The token and attempt were computed by the database, so the row is read back to learn them.
  Result<AgentRunModel> row =
      GetArgs<AgentRunModel>(ctx, *db_, SelectRuns() + "WHERE run_id = ?", MakeArgs(run_id));
  if (!row.ok()) return Errorf("loading claimed terminal Agent event: %w", row.error());
  Result<AgentTerminalEventDelivery> delivery = TerminalEventDelivery(*row);
  // By now the lease is taken, so a row that cannot be decoded must not simply end in an error:
  // the event would stay locked until the lease ran out and then fail in the same way again. It is
  // returned as claimed, with the reason in invalid and enough raw columns for the caller to retry
  // or fail it under the token.
  if (!delivery.ok()) {
    AgentTerminalEventDelivery leased;
    leased.event_id = strings::TrimSpaceCopy(row->terminal_event_id.value_or(""));
    leased.run.id = agent::RunID(row->run_id);
    leased.run.session_id = agent::SessionID(row->session_id);
    leased.run.project_id = CoordinatorProjectID(row->project_id);
    leased.run.status = row->status;
    leased.run.message = row->message;
    leased.attempt = static_cast<uint64_t>(row->terminal_event_attempt);
    leased.lease_owner = owner;
    leased.lease_token = static_cast<uint64_t>(row->terminal_event_lease_token);
    leased.lease_until = lease_until;
    leased.last_error = strings::TrimSpaceCopy(row->terminal_event_last_error);
    return AgentTerminalEventClaim{
        .delivery = std::move(leased), .claimed = true, .invalid = delivery.error()};
  }
  return AgentTerminalEventClaim{.delivery = std::move(delivery).value(), .claimed = true};
}

Result<AgentTerminalEventClaim> AgentCoordinatorStateStore::ClaimTerminalEvent(
    const Context& ctx, const agent::RunID& run, std::string_view owner, Time now,
    Time lease_until) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(ValidateIdentifier("run id", run.String()));
  // The owner is stored trimmed and the later calls trim it too, so " w1 " and "w1" are the same
  // owner when the fence compares them.
  const std::string trimmed = strings::TrimSpaceCopy(owner);
  PLUVO_TRY(CheckLease(trimmed, now, lease_until));
  return ClaimWithDB(ctx, run.String(), trimmed, now, lease_until);
}

Result<AgentTerminalEventClaim> AgentCoordinatorStateStore::ClaimNextTerminalEvent(
    const Context& ctx, std::string_view owner, Time now, Time lease_until) {
  PLUVO_TRY(ValidateContext(ctx));
  const std::string trimmed = strings::TrimSpaceCopy(owner);
  PLUVO_TRY(CheckLease(trimmed, now, lease_until));
  std::vector<std::string> due;
  // Listing takes no lease; it just collects candidates. "WHERE 1 = 1" is there because kClaimable
  // begins with " AND". The values after the callback fill its three placeholders: storage mode,
  // then now for the next attempt and for the lease end. An event that has had no retry has a NULL
  // next attempt, which SQLite sorts first and PostgreSQL last.
  Error err = db_->ForEach(
      ctx,
      "SELECT run_id FROM agent_runs WHERE 1 = 1" + std::string(kClaimable) +
          " ORDER BY terminal_event_next_attempt_at ASC, completed_at ASC, run_id ASC LIMIT " +
          std::to_string(kDueTerminalEventBatch),
      [&](const sqldb::Row& row) -> Error {
        std::string id;
        PLUVO_TRY(row.Scan(&id));
        due.push_back(std::move(id));
        return Error();
      },
      std::string(kDocumentDBStorage), now, now);
  if (err) return Errorf("listing due terminal Agent events: %w", err);
  // Candidates are tried in turn until one is won, and at most one is claimed per call. A claim
  // marked invalid also ends the loop, since its lease is held. An empty result means that none of
  // this batch could be claimed.
  for (const std::string& id : due) {
    PLUVO_ASSIGN_OR_RETURN(AgentTerminalEventClaim claim,
                           ClaimWithDB(ctx, id, trimmed, now, lease_until));
    if (claim.claimed) return claim;
  }
  return AgentTerminalEventClaim{};
}

Result<bool> AgentCoordinatorStateStore::MarkTerminalEventPublished(const Context& ctx,
                                                                    const agent::RunID& run,
                                                                    std::string_view owner,
                                                                    uint64_t lease_token,
                                                                    Time now) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(ValidateIdentifier("run id", run.String()));
  const std::string trimmed = strings::TrimSpaceCopy(owner);
  // Token 0 belongs to an event that has been armed but not claimed, so it cannot identify a
  // lease.
  if (trimmed.empty() || lease_token == 0 || now.IsZero()) {
    return Errorf("%w: invalid terminal event acknowledgement", agent::ErrInvalidArgument());
  }
  // now is passed twice: first as the time of publication, and last for the fence, which requires
  // the lease to end after it. Once the status is 'published' the event no longer fits kClaimable
  // and is not handed out again.
  Result<int64_t> changed = ExecConditional(
      ctx, *db_,
      "UPDATE agent_runs SET terminal_event_status = 'published', terminal_event_published_at = "
      "?, terminal_event_last_error = '', terminal_event_next_attempt_at = NULL, "
      "terminal_event_lease_owner = NULL, terminal_event_lease_until = NULL " +
          std::string(kLeaseFence),
      MakeArgs(now, run.String(), trimmed, lease_token, now));
  if (!changed.ok()) return Errorf("acknowledging terminal Agent event: %w", changed.error());
  // False means that the lease had expired or had passed to another claim, so nothing was
  // recorded. The caller must treat the event as no longer its own; another worker may deliver it
  // again under the same event id.
  return *changed == 1;
}

Result<bool> AgentCoordinatorStateStore::RetryTerminalEvent(
    const Context& ctx, const agent::RunID& run, std::string_view owner, uint64_t lease_token,
    Time now, Time next_attempt, std::string_view last_error) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(ValidateIdentifier("run id", run.String()));
  const std::string trimmed = strings::TrimSpaceCopy(owner);
  // A next attempt equal to now is accepted and makes the event due at once; an earlier one is
  // refused.
  if (trimmed.empty() || lease_token == 0 || now.IsZero() || next_attempt.Before(now)) {
    return Errorf("%w: invalid terminal event retry", agent::ErrInvalidArgument());
  }
  // The owner and lease end are cleared, so the event is free as soon as its next attempt is due.
  // Token and attempt are left alone: a retry after token 3 leads to a claim with token 4, which
  // keeps old tokens useless and lets the attempts add up.
  Result<int64_t> changed = ExecConditional(
      ctx, *db_,
      "UPDATE agent_runs SET terminal_event_status = 'pending', terminal_event_next_attempt_at = "
      "?, terminal_event_last_error = ?, terminal_event_lease_owner = NULL, "
      "terminal_event_lease_until = NULL " +
          std::string(kLeaseFence),
      MakeArgs(next_attempt, strings::TrimSpaceCopy(last_error), run.String(), trimmed, lease_token,
               now));
  if (!changed.ok()) return Errorf("scheduling terminal Agent event retry: %w", changed.error());
  return *changed == 1;
}

Result<bool> AgentCoordinatorStateStore::FailTerminalEvent(const Context& ctx,
                                                           const agent::RunID& run,
                                                           std::string_view owner,
                                                           uint64_t lease_token, Time now,
                                                           std::string_view last_error) {
  PLUVO_TRY(ValidateContext(ctx));
  PLUVO_TRY(ValidateIdentifier("run id", run.String()));
  const std::string trimmed = strings::TrimSpaceCopy(owner);
  if (trimmed.empty() || lease_token == 0 || now.IsZero()) {
    return Errorf("%w: invalid terminal event failure", agent::ErrInvalidArgument());
  }
  // 'failed' is not one of the claimable states, so the event is given up. It also stops holding
  // back the session, as RunAdmissionReady waits for 'pending' and 'leased' events.
  Result<int64_t> changed = ExecConditional(
      ctx, *db_,
      "UPDATE agent_runs SET terminal_event_status = 'failed', terminal_event_next_attempt_at = "
      "NULL, terminal_event_last_error = ?, terminal_event_lease_owner = NULL, "
      "terminal_event_lease_until = NULL " +
          std::string(kLeaseFence),
      MakeArgs(strings::TrimSpaceCopy(last_error), run.String(), trimmed, lease_token, now));
  if (!changed.ok()) return Errorf("failing terminal Agent event: %w", changed.error());
  return *changed == 1;
}

Result<std::vector<agent::Run>> AgentCoordinatorStateStore::ListDebugRuns(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view cursor_run_id, int limit) {
  PLUVO_TRY(ValidateContext(ctx));
  // The limit is refused when it is out of range, not clamped: 1 and 200 are accepted, 0 and 201
  // are not.
  if (limit < 1 || limit > kMaxDebugRuns) return agent::ErrInvalidArgument();
  // project_id is compared as given, without DatabaseProjectID, so a caller asks for global runs
  // with the empty string and not with "global".
  std::string sql = SelectRuns() + "WHERE project_id = ? AND session_id = ?";
  sqldb::Args args = MakeArgs(std::string(project_id), std::string(session_id));
  if (!cursor_run_id.empty()) {
    // The cursor is loaded as a run of the same session and under the same account, so a run id
    // from elsewhere gives an error instead of a page. Its creation time is needed for the
    // comparison below.
    PLUVO_ASSIGN_OR_RETURN(agent::Run cursor,
                           LoadRun(ctx, agent::SessionID(session_id), agent::RunID(cursor_run_id)));
    // The loaded cursor has the outward project name while the parameter has the stored form, so
    // the global case is compared separately. A cursor in "global" fits an empty project_id, and a
    // cursor in "p1" fits "p1"; any other pairing is refused.
    const bool global = cursor.project_id.String() == kGlobalProject;
    if (global ? !project_id.empty() : cursor.project_id.String() != project_id) {
      return agent::ErrInvalidArgument();
    }
    // The page starts strictly after the cursor in the order used below. With a cursor created at
    // 10 with id r5, a run from 9 qualifies whatever its id, r4 from 10 qualifies, and r5 itself
    // does not. Comparing the time alone would skip or repeat runs that share it.
    sql += " AND (created_at < ? OR (created_at = ? AND run_id < ?))";
    args.push_back(sqldb::ToValue(cursor.created_at));
    args.push_back(sqldb::ToValue(cursor.created_at));
    args.push_back(sqldb::ToValue(cursor.id.String()));
  }
  ScopeToAccount(ctx, &sql, &args);
  sql += " ORDER BY created_at DESC, run_id DESC LIMIT " + std::to_string(limit);
  PLUVO_ASSIGN_OR_RETURN(auto rows, SelectArgs<AgentRunModel>(ctx, *db_, sql, std::move(args)));
  std::vector<agent::Run> out;
  out.reserve(rows.size());
  for (const AgentRunModel& row : rows) {
    PLUVO_ASSIGN_OR_RETURN(agent::Run run, RunSnapshot(row));
    out.push_back(std::move(run));
  }
  return out;
}

// Message receipts.

Error AgentCoordinatorStateStore::CreateMessageReceipt(const Context& ctx,
                                                       std::string_view project_id,
                                                       const AgentPendingMessageModel& receipt) {
  // The queue row comes first because a receipt refers to it. An existing queue is left as it is,
  // so a further message does not reset its revision or its paused flag. A second receipt for the
  // same session and request breaks the unique rule and is returned as an error, which also undoes
  // a queue created here.
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx,
                      "INSERT INTO agent_message_queues (session_id, project_id, revision, "
                      "paused, reason, last_run_id) VALUES (?, ?, 1, 0, '', '') "
                      "ON CONFLICT (session_id) DO NOTHING",
                      receipt.session_id, std::string(project_id))
                  .error());
    sqldb::Args args;
    AppendInsertArgs(receipt, &args);
    return tx
        .ExecArgs(ctx, InsertSQL<AgentPendingMessageModel>("agent_pending_messages", 1),
                  std::move(args))
        .error();
  });
}

Result<AgentPendingMessageModel> AgentCoordinatorStateStore::MessageByRequest(
    const Context& ctx, std::string_view session_id, std::string_view request_id) {
  Result<AgentPendingMessageModel> row = GetArgs<AgentPendingMessageModel>(
      ctx, *db_,
      "SELECT " + ColumnList<AgentPendingMessageModel>() +
          " FROM agent_pending_messages WHERE session_id = ? AND request_id = ?",
      MakeArgs(std::string(session_id), std::string(request_id)));
  // Only the missing row is translated to the agent error; other failures are passed on as they
  // came.
  if (!row.ok() && Is(row.error(), sqldb::ErrRecordNotFound())) return agent::ErrNotFound();
  return row;
}

// Here a missing row is not translated: the database's own error reaches the caller, where
// MessageByRequest gives agent::ErrNotFound. The session id is part of the lookup, so a message of
// another session is not returned.
Result<AgentPendingMessageModel> AgentCoordinatorStateStore::MessageByID(
    const Context& ctx, std::string_view session_id, std::string_view message_id) {
  return GetArgs<AgentPendingMessageModel>(
      ctx, *db_,
      "SELECT " + ColumnList<AgentPendingMessageModel>() +
          " FROM agent_pending_messages WHERE id = ? AND session_id = ?",
      MakeArgs(std::string(message_id), std::string(session_id)));
}

// A session is ready when none of its runs is queued or running and no terminal event is waiting
// or being delivered. A completed run therefore still holds back the next one until its event is
// published or failed. This just reads; AdmitRun applies its own conditions when it writes.
Result<bool> AgentCoordinatorStateStore::RunAdmissionReady(const Context& ctx,
                                                           std::string_view session_id) {
  PLUVO_ASSIGN_OR_RETURN(
      int64_t n,
      Count(ctx, *db_,
            "SELECT COUNT(*) FROM agent_runs WHERE session_id = ? AND (status IN ('queued', "
            "'running') OR terminal_event_status IN ('pending', 'leased'))",
            MakeArgs(std::string(session_id))));
  return n == 0;
}

Result<AgentPendingMessageModel> AgentCoordinatorStateStore::UpdateMessageReceipt(
    const Context& ctx, std::string_view session_id, std::string_view message_id,
    const std::vector<std::string>& expected_states, std::string_view state,
    std::string_view run_id) {
  // No expected state: nothing can move.
  if (expected_states.empty()) return MessageByID(ctx, session_id, message_id);
  // Zero changed rows is not an error, because the row is read back either way. If the receipt was
  // not in an expected state, the caller gets it unchanged and has to look at its state to see
  // whether the move took place. run_id is overwritten along with the state, so an empty one
  // clears it. The list of states is passed as a single argument for "IN ?".
  Result<int64_t> changed = ExecConditional(
      ctx, *db_,
      "UPDATE agent_pending_messages SET state = ?, run_id = ?, revision = revision + 1 "
      "WHERE session_id = ? AND id = ? AND state IN ?",
      MakeArgs(std::string(state), std::string(run_id), std::string(session_id),
               std::string(message_id), expected_states));
  if (!changed.ok()) return changed.error();
  return MessageByID(ctx, session_id, message_id);
}

Error AgentCoordinatorStateStore::ConsumeMessageInput(const Context& ctx,
                                                      std::string_view session_id,
                                                      std::string_view run_id,
                                                      std::string_view message_id) {
  // 'consumed' is among the accepted states, so reporting the same message twice succeeds both
  // times, though each call raises the revision by 1. The run id has to match as well, so a
  // message that was given to another run ends in a conflict.
  PLUVO_ASSIGN_OR_RETURN(
      int64_t changed,
      ExecConditional(
          ctx, *db_,
          "UPDATE agent_pending_messages SET state = 'consumed', revision = "
          "revision + 1 WHERE session_id = ? AND run_id = ? AND id = ? AND state IN "
          "('steering', 'submitted', 'unknown', 'consumed')",
          MakeArgs(std::string(session_id), std::string(run_id), std::string(message_id))));
  if (changed != 1) return agent::ErrRevisionConflict();
  return Error();
}

// This makes the same move as the end of CommitRunSnapshots, for a prompt that is taken while the
// run goes on. It can be repeated: once the receipt has left 'admitted' nothing changes, and zero
// rows still count as success.
Error AgentCoordinatorStateStore::NotePromptTaken(const Context& ctx,
                                                  const agent::SessionID& session,
                                                  const agent::RunID& run) {
  return db_
      ->Exec(ctx,
             "UPDATE agent_pending_messages SET state = 'taken', revision = revision + 1 "
             "WHERE session_id = ? AND run_id = ? AND state = 'admitted'",
             session.String(), run.String())
      .error();
}

// These are the run's messages that have been handed over but not confirmed; 'taken' and
// 'consumed' are left out as settled. They come oldest first, and the id decides between messages
// created in the same instant, so the order can be reproduced.
Result<std::vector<AgentPendingMessageModel>> AgentCoordinatorStateStore::UntakenRunInputs(
    const Context& ctx, std::string_view session_id, std::string_view run_id) {
  return SelectArgs<AgentPendingMessageModel>(
      ctx, *db_,
      "SELECT " + ColumnList<AgentPendingMessageModel>() +
          " FROM agent_pending_messages WHERE session_id = ? AND run_id = ? AND state IN "
          "('steering', 'submitted', 'unknown', 'admitted') ORDER BY created_at, id",
      MakeArgs(std::string(session_id), std::string(run_id)));
}

}  // namespace pluvo::repository::agents
