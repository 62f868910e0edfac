// AgentCoordinatorStateStore: the coordinator's sessions and runs in the workspace database,
// every write a compare-and-swap on the stored revision; each run's terminal event kept as an
// outbox in the run's own row and claimed under a lease; and the receipts of user messages
// that make a repeated message harmless. With an account in the context every session and
// run read and write sees only that account's sessions; without one it sees all of them.
//
//   auto store = std::make_shared<AgentCoordinatorStateStore>(db);
//   PLUVO_TRY(store->AdmitRun(ctx, admission));
//   PLUVO_ASSIGN_OR_RETURN(auto claim, store->ClaimNextTerminalEvent(ctx, "worker", now, until));
//   if (claim.claimed) { ... store->MarkTerminalEventPublished(ctx, id, owner, token, now) ... }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/agent/run.h"
#include "packages/agent/session.h"
#include "packages/agent/state_store.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::agents {

// One agent_session_state row.
struct AgentCoordinatorSessionModel {
  std::string configuration_id;
  std::string session_id;
  std::string project_id;
  std::string title;
  std::string status;
  std::string engine_id;
  std::string engine_session_id;
  std::string engine_instruction_digest;
  std::string runtime_route;
  std::string active_run_id;
  std::string last_run_id;
  std::string last_run_status;
  std::string last_message;
  int64_t revision = 0;
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  std::optional<Time> archived_at;

  static auto SqlColumns() {
    using M = AgentCoordinatorSessionModel;
    return std::make_tuple(
        sqldb::Col("configuration_id", &M::configuration_id),
        sqldb::Col("session_id", &M::session_id), sqldb::Col("project_id", &M::project_id),
        sqldb::Col("title", &M::title), sqldb::Col("status", &M::status),
        sqldb::Col("engine_id", &M::engine_id),
        sqldb::Col("engine_session_id", &M::engine_session_id),
        sqldb::Col("engine_instruction_digest", &M::engine_instruction_digest),
        sqldb::Col("runtime_route", &M::runtime_route),
        sqldb::Col("active_run_id", &M::active_run_id), sqldb::Col("last_run_id", &M::last_run_id),
        sqldb::Col("last_run_status", &M::last_run_status),
        sqldb::Col("last_message", &M::last_message), sqldb::Col("revision", &M::revision),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("updated_at", &M::updated_at),
        sqldb::Col("archived_at", &M::archived_at));
  }
};

// One agent_runs row, its terminal-event outbox columns included.
struct AgentRunModel {
  std::string run_id;
  std::string session_id;
  std::string project_id;
  std::string status;
  std::string prompt_digest;
  std::string execution_json = "null";
  std::string message;
  int64_t revision = 0;
  Time created_at;
  std::optional<Time> started_at;
  std::optional<Time> completed_at;
  std::optional<std::string> terminal_event_id;
  std::string terminal_event_status;
  int64_t terminal_event_attempt = 0;
  std::optional<Time> terminal_event_next_attempt_at;
  std::optional<std::string> terminal_event_lease_owner;
  std::optional<Time> terminal_event_lease_until;
  int64_t terminal_event_lease_token = 0;
  std::string terminal_event_last_error;
  std::optional<Time> terminal_event_published_at;

  static auto SqlColumns() {
    using M = AgentRunModel;
    return std::make_tuple(
        sqldb::Col("run_id", &M::run_id), sqldb::Col("session_id", &M::session_id),
        sqldb::Col("project_id", &M::project_id), sqldb::Col("status", &M::status),
        sqldb::Col("prompt_digest", &M::prompt_digest),
        sqldb::Col("execution_json", &M::execution_json), sqldb::Col("message", &M::message),
        sqldb::Col("revision", &M::revision), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("started_at", &M::started_at), sqldb::Col("completed_at", &M::completed_at),
        sqldb::Col("terminal_event_id", &M::terminal_event_id),
        sqldb::Col("terminal_event_status", &M::terminal_event_status),
        sqldb::Col("terminal_event_attempt", &M::terminal_event_attempt),
        sqldb::Col("terminal_event_next_attempt_at", &M::terminal_event_next_attempt_at),
        sqldb::Col("terminal_event_lease_owner", &M::terminal_event_lease_owner),
        sqldb::Col("terminal_event_lease_until", &M::terminal_event_lease_until),
        sqldb::Col("terminal_event_lease_token", &M::terminal_event_lease_token),
        sqldb::Col("terminal_event_last_error", &M::terminal_event_last_error),
        sqldb::Col("terminal_event_published_at", &M::terminal_event_published_at));
  }
};

// One agent_pending_messages row: the receipt of one user message.
struct AgentPendingMessageModel {
  std::string id;
  std::string session_id;
  std::string request_id;
  std::string digest;  // lowercase hex SHA-256 of payload_json
  int64_t position = 0;
  int64_t revision = 1;
  std::string state;
  std::string payload_json;
  std::string run_id;
  std::string edit_token;
  int64_t edit_until = 0;
  int64_t created_at = 0;  // Unix milliseconds

  static auto SqlColumns() {
    using M = AgentPendingMessageModel;
    return std::make_tuple(
        sqldb::Col("id", &M::id), sqldb::Col("session_id", &M::session_id),
        sqldb::Col("request_id", &M::request_id), sqldb::Col("digest", &M::digest),
        sqldb::Col("position", &M::position), sqldb::Col("revision", &M::revision),
        sqldb::Col("state", &M::state), sqldb::Col("payload_json", &M::payload_json),
        sqldb::Col("run_id", &M::run_id), sqldb::Col("edit_token", &M::edit_token),
        sqldb::Col("edit_until", &M::edit_until), sqldb::Col("created_at", &M::created_at));
  }
};

// One claimed terminal event, handed to its deliverer.
struct AgentTerminalEventDelivery {
  std::string event_id;
  agent::Run run;
  uint64_t attempt = 0;
  std::string lease_owner;
  uint64_t lease_token = 0;
  Time lease_until;
  std::string last_error;
};

struct AgentTerminalEventClaim {
  AgentTerminalEventDelivery delivery;
  bool claimed = false;
  // Set when the claimed row's run does not read as a run: the delivery then holds the row's
  // event id, run identity, status and lease only (no times), so that its claimer can still
  // retry or give it up instead of meeting the row again each time the lease runs out.
  Error invalid;
};

class AgentCoordinatorStateStore : public agent::StateStore {
 public:
  explicit AgentCoordinatorStateStore(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // Sessions.
  Error CreateSession(const Context& ctx, const agent::Session& session) override;
  Result<agent::Session> LoadSession(const Context& ctx, const agent::SessionID& session) override;
  Result<std::vector<agent::Session>> ListSessions(const Context& ctx,
                                                   const agent::ProjectID& project,
                                                   const agent::SessionStatus& status) override;
  // Only sessions of the global scope and of projects stored in the document database.
  Result<std::vector<agent::Session>> ListRunningSessions(const Context& ctx) override;
  Error CompareAndSwapSession(const Context& ctx, const agent::SessionMutation& mutation) override;
  Error DeleteSession(const Context& ctx, const agent::SessionDeletion& deletion) override;
  // The owner account of the session ("" for none); ErrNotFound when no session has the id.
  Result<std::string> SessionAccount(const Context& ctx, std::string_view session_id);
  // ErrNotFound unless the context carries no account or the session's owner's.
  Error RequireAccount(const Context& ctx, std::string_view session_id);

  // Runs.
  Error AdmitRun(const Context& ctx, const agent::RunAdmission& admission) override;
  Error CheckpointRun(const Context& ctx, const agent::RunCheckpoint& checkpoint) override;
  Error FinishRun(const Context& ctx, const agent::RunCompletion& completion) override;
  // The receipt of the message that started the run moves from "admitted" to "taken".
  Error NotePromptTaken(const Context& ctx, const agent::SessionID& session,
                        const agent::RunID& run) override;
  Result<agent::Run> LoadRun(const Context& ctx, const agent::SessionID& session,
                             const agent::RunID& run) override;
  // The newest run of the session that holds an engine checkpoint.
  Result<agent::Run> LatestSessionCheckpoint(const Context& ctx, const agent::SessionID& session);

  // Terminal-event outbox. A row that is not due, leased, or of a project outside the
  // document database is not claimed: claimed false, no error.
  Result<AgentTerminalEventClaim> ClaimTerminalEvent(const Context& ctx, const agent::RunID& run,
                                                     std::string_view owner, Time now,
                                                     Time lease_until);
  Result<AgentTerminalEventClaim> ClaimNextTerminalEvent(const Context& ctx, std::string_view owner,
                                                         Time now, Time lease_until);
  // True when the owner still held the lease with this token.
  Result<bool> MarkTerminalEventPublished(const Context& ctx, const agent::RunID& run,
                                          std::string_view owner, uint64_t lease_token, Time now);
  Result<bool> RetryTerminalEvent(const Context& ctx, const agent::RunID& run,
                                  std::string_view owner, uint64_t lease_token, Time now,
                                  Time next_attempt, std::string_view last_error);
  // Gives up on a row that can never be delivered: it becomes 'failed' with its last error,
  // is never claimed again and no longer holds back the session's next run. True when the
  // owner still held the lease with this token.
  Result<bool> FailTerminalEvent(const Context& ctx, const agent::RunID& run,
                                 std::string_view owner, uint64_t lease_token, Time now,
                                 std::string_view last_error);
  // The session's runs newest first (created time, then run id), after the cursor run when
  // one is given; project_id in stored form ('' for the global scope); limit 1 to 200.
  Result<std::vector<agent::Run>> ListDebugRuns(const Context& ctx, std::string_view project_id,
                                                std::string_view session_id,
                                                std::string_view cursor_run_id, int limit);

  // Message receipts.
  Error CreateMessageReceipt(const Context& ctx, std::string_view project_id,
                             const AgentPendingMessageModel& receipt);
  Result<AgentPendingMessageModel> MessageByRequest(const Context& ctx, std::string_view session_id,
                                                    std::string_view request_id);
  // The storage layer's record-not-found error itself when there is no such receipt.
  Result<AgentPendingMessageModel> MessageByID(const Context& ctx, std::string_view session_id,
                                               std::string_view message_id);
  // True when no run of the session is in flight and no terminal event of one is undelivered.
  Result<bool> RunAdmissionReady(const Context& ctx, std::string_view session_id);
  // Moves the receipt when its state is one of the expected ones, then reads it back: the
  // returned state tells whether the move took effect.
  Result<AgentPendingMessageModel> UpdateMessageReceipt(
      const Context& ctx, std::string_view session_id, std::string_view message_id,
      const std::vector<std::string>& expected_states, std::string_view state,
      std::string_view run_id);
  Error ConsumeMessageInput(const Context& ctx, std::string_view session_id,
                            std::string_view run_id, std::string_view message_id);
  // The run's steering messages the engine has not taken in ('steering', 'submitted' or
  // 'unknown'), oldest first.
  Result<std::vector<AgentPendingMessageModel>> UntakenRunInputs(const Context& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view run_id);

 private:
  Error ValidateContext(const Context& ctx) const;
  Error CommitRunSnapshots(const Context& ctx, uint64_t session_revision,
                           const agent::Session& session, uint64_t run_revision,
                           const agent::Run& run, bool prompt_taken = false);
  Result<AgentTerminalEventClaim> ClaimWithDB(const Context& ctx, const std::string& run_id,
                                              const std::string& owner, Time now, Time lease_until);

  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::agents
