// AgentSessionRepository: the session index the studio lists (`agent_sessions`, with the
// control columns of `agent_session_control` read beside it): reads by project, upserts
// that never move a session to another project, archive and restore, a delete that takes
// every row the agent tables and the document relations hold for the session, and the
// start-up pause of sessions whose run a restart cut off.
//
//   AgentSessionRepository sessions(db);
//   PLUVO_ASSIGN_OR_RETURN(auto rows, sessions.ListAgentSessions(ctx, "demo"));
//   PLUVO_ASSIGN_OR_RETURN(bool archived, sessions.ArchiveAgentSession(ctx, "demo", id, now));
#pragma once

#include <cstdint>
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

namespace pluvo::repository::agents {

// An upsert that names another project for a stored session.
const Error& ErrAgentCommandPayloadConflict();
// A control-row operation without its project, session, run, owner, token or a lease that
// ends after now. The workflow execution store reports the same identity.
const Error& ErrAgentExecutionRequestIncomplete();

// One session index row with its control columns (the latter, and the owner project, are
// read only here).
struct AgentSessionModel {
  std::string owner_account_id;
  std::optional<std::string> owner_project_id;
  std::string session_id;
  std::string project_id;
  std::string title;
  std::string engine_id;
  std::string engine_session_id;
  std::string engine_instruction_digest;
  std::string engine_runtime_route;
  std::string last_status;
  std::string last_message;
  std::optional<std::string> active_workflow_id;
  std::optional<std::string> pending_final_delivery_id;
  int64_t revision = 0;
  std::optional<std::string> root_run_id;
  std::optional<std::string> root_run_lease_owner;
  std::optional<Time> root_run_lease_until;
  int64_t root_run_lease_token = 0;
  std::optional<Time> archived_at;
  Time updated_at;

  static auto SqlColumns() {
    using M = AgentSessionModel;
    return std::make_tuple(
        sqldb::Col("owner_account_id", &M::owner_account_id),
        sqldb::Col("owner_project_id", &M::owner_project_id),
        sqldb::Col("session_id", &M::session_id), sqldb::Col("project_id", &M::project_id),
        sqldb::Col("title", &M::title), sqldb::Col("engine_id", &M::engine_id),
        sqldb::Col("engine_session_id", &M::engine_session_id),
        sqldb::Col("engine_instruction_digest", &M::engine_instruction_digest),
        sqldb::Col("engine_runtime_route", &M::engine_runtime_route),
        sqldb::Col("last_status", &M::last_status), sqldb::Col("last_message", &M::last_message),
        sqldb::Col("active_workflow_id", &M::active_workflow_id),
        sqldb::Col("pending_final_delivery_id", &M::pending_final_delivery_id),
        sqldb::Col("revision", &M::revision), sqldb::Col("root_run_id", &M::root_run_id),
        sqldb::Col("root_run_lease_owner", &M::root_run_lease_owner),
        sqldb::Col("root_run_lease_until", &M::root_run_lease_until),
        sqldb::Col("root_run_lease_token", &M::root_run_lease_token),
        sqldb::Col("archived_at", &M::archived_at), sqldb::Col("updated_at", &M::updated_at));
  }
};

// The outcome of a root-run lease claim: the session as read after the claim when taken.
struct RootRunLeaseClaim {
  bool claimed = false;
  AgentSessionModel session;
};

class AgentSessionRepository {
 public:
  explicit AgentSessionRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // Reads take trimmed ids. A missing row is the storage layer's record-not-found error
  // itself; lists of live sessions come newest first (updated_at, then session id, both
  // descending), archived ones by archive time first.
  [[nodiscard]] Result<AgentSessionModel> GetAgentSession(const Context& ctx,
                                                          std::string_view session_id) const;
  [[nodiscard]] Result<AgentSessionModel> FindLatestAgentSessionByProject(
      const Context& ctx, std::string_view project_id) const;
  [[nodiscard]] Result<std::vector<AgentSessionModel>> ListAgentSessions(
      const Context& ctx, std::string_view project_id) const;
  [[nodiscard]] Result<std::vector<AgentSessionModel>> ListArchivedAgentSessions(
      const Context& ctx, std::string_view project_id) const;
  // Every live session, of every project and the global scope.
  [[nodiscard]] Result<std::vector<AgentSessionModel>> ListAllAgentSessions(
      const Context& ctx) const;

  // Inserts a new session with its control columns, or overwrites title, engine columns,
  // status, message and update time of the stored one (empty values too); the owner
  // account, the project and the archive time of a stored row never change. A stored row
  // of another project fails with ErrAgentCommandPayloadConflict and changes nothing.
  [[nodiscard]] Error UpsertAgentSession(const Context& ctx,
                                         const AgentSessionModel& session) const;
  // True when the live session was archived (false when missing or already archived).
  [[nodiscard]] Result<bool> ArchiveAgentSession(const Context& ctx, std::string_view project_id,
                                                 std::string_view session_id, Time at) const;
  // True when the archived session was restored (false when missing or not archived).
  [[nodiscard]] Result<bool> RestoreAgentSession(const Context& ctx, std::string_view project_id,
                                                 std::string_view session_id, Time at) const;
  // Deletes the session with its queued inputs, handoffs, final deliveries, selections,
  // document relations and workflows (with their rows), in one transaction; the database
  // cascades the coordinator's rows. True when the session row was deleted.
  [[nodiscard]] Result<bool> DeleteAgentSession(const Context& ctx, std::string_view project_id,
                                                std::string_view session_id) const;
  // Pauses, with the message, the sessions in one of the statuses of the global scope and of
  // projects kept in the document database; an unreadable time is the zero time.
  [[nodiscard]] Error ReconcileInterruptedRuns(const Context& ctx,
                                               const std::vector<std::string>& statuses,
                                               std::string_view message, std::string_view at) const;

  // The session's workflow control row, for the workflow execution store. Each write is one
  // guarded statement; a guard that misses is false, not an error.
  //
  // Moves the active workflow (none: null) and the pending final delivery from the
  // expected active workflow at the expected revision, raising the revision by one.
  [[nodiscard]] Result<bool> CompareAndSwapWorkflowState(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      const std::optional<std::string>& expected_active_workflow_id,
      const std::optional<std::string>& active_workflow_id,
      const std::optional<std::string>& pending_final_delivery_id, int64_t expected_revision) const;
  // Takes the root-run lease for owner until `until` when it is free or ran out by `now`;
  // each claim raises the lease token by one.
  [[nodiscard]] Result<RootRunLeaseClaim> ClaimRootRunLease(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view root_run_id, std::string_view owner, Time now, Time until) const;
  // Frees the lease that owner holds with token; the token stays, so claims keep counting.
  [[nodiscard]] Result<bool> ReleaseRootRunLease(const Context& ctx, std::string_view project_id,
                                                 std::string_view session_id,
                                                 std::string_view owner, int64_t token) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::agents
