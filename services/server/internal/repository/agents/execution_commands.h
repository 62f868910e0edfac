// The base the workflow execution store's operations share: the per-workflow event sequence,
// the idempotent append of an event, fenced commands (issued by a lease holder, made
// idempotent by a command id and fingerprint, their result recorded as a workflow event) and
// the fenced transition of a leased row that handoffs and root final deliveries go through.
// The Tx functions run inside a transaction their caller holds.
//
//   PLUVO_ASSIGN_OR_RETURN(AgentIdempotentEventResult appended,
//                          internal::CreateWorkflowEventTx(ctx, tx, event));
//   if (!appended.applied) return Error();  // a replay: the stored event is appended.event
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/row.h"
#include "services/server/internal/repository/agents/execution_models.h"

namespace pluvo::repository::agents {

struct AgentIdempotentEventResult {
  bool applied = false;           // this call inserted the event
  AgentWorkflowEventModel event;  // the inserted or the already stored event
};

struct AgentCommandResult {
  bool applied = false;     // this call performed the command
  uint64_t revision = 0;    // the revision the command produced
  std::string result_json;  // the result as the caller that performed the command gave it
};

namespace internal {

// The next sequence of the workflow's event log (1 for an empty log).
Result<uint64_t> NextWorkflowEventSequenceTx(const Context& ctx, sqldb::Handle& tx,
                                             std::string_view project_id,
                                             std::string_view workflow_id);

// Appends the event unless its idempotency key is taken: a stored event of the same key with
// the same fingerprint, payload, type and version is a replay (applied false, the stored
// event), another one ErrCommandPayloadConflict. A sequence of 0 takes the next one. Blank
// project, workflow, event id, key or fingerprint: ErrExecutionRequestIncomplete.
Result<AgentIdempotentEventResult> CreateWorkflowEventTx(const Context& ctx, sqldb::Handle& tx,
                                                         AgentWorkflowEventModel event);
// The check CreateWorkflowEventTx starts with, for callers that refuse before any database
// work.
Error ValidateWorkflowEvent(const AgentWorkflowEventModel& event);

// The nine values of a fenced command, in their order.
struct FencedCommand {
  std::string_view project_id;
  std::string_view session_id;
  std::string_view row_id;
  std::string_view expected_state;
  std::string_view next_state;
  std::string_view lease_owner;
  uint64_t lease_token = 0;
  std::string_view command_id;
  std::string_view command_fingerprint;
};

// ErrExecutionRequestIncomplete unless the token is not 0 and every text is not blank.
Error ValidateFencedCommand(const FencedCommand& command);

// The stored result of the command with this key (applied false), nullopt when there is
// none; a stored result of another fingerprint is ErrCommandPayloadConflict.
Result<std::optional<AgentCommandResult>> FindCommandResultTx(const Context& ctx, sqldb::Handle& tx,
                                                              std::string_view project_id,
                                                              std::string_view workflow_id,
                                                              std::string_view idempotency_key,
                                                              std::string_view fingerprint);

// "command-" and 32 hex digits of SHA-256(project \0 workflow \0 key): the same for every
// repetition of the command.
std::string CommandResultEventID(std::string_view project_id, std::string_view workflow_id,
                                 std::string_view idempotency_key);

// The event recording a command's result, at the workflow's next sequence; not yet inserted.
Result<AgentWorkflowEventModel> NewCommandResultEvent(
    const Context& ctx, sqldb::Handle& tx, std::string_view project_id,
    std::string_view workflow_id, std::string_view idempotency_key, std::string_view event_type,
    std::string_view fingerprint, std::string_view result_json, uint64_t revision, Time at);

// A fenced transition of one leased row, at the time `at`.
struct FencedTransition {
  std::string project_id;
  std::string session_id;
  std::string row_id;
  std::string expected_state;
  std::string next_state;
  uint64_t expected_revision = 0;
  std::string lease_owner;
  uint64_t lease_token = 0;
  std::string command_id;
  std::string command_fingerprint;
  std::string result_json;
  Time at;
};

// What a fenced transition read of its row.
struct FencedRow {
  std::string project_id;
  std::string id;
  std::string workflow_id;  // the kind's workflow column
  std::string state;
  uint64_t revision = 0;
  std::optional<std::string> lease_owner;
  std::optional<Time> lease_until;
  uint64_t lease_token = 0;

  static auto SqlColumns() {
    using M = FencedRow;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("workflow_id", &M::workflow_id), sqldb::Col("state", &M::state),
        sqldb::Col("revision", &M::revision), sqldb::Col("lease_owner", &M::lease_owner),
        sqldb::Col("lease_until", &M::lease_until), sqldb::Col("lease_token", &M::lease_token));
  }
};

// What one kind of leased row brings to a fenced transition. The table and column names are
// the store's own constants.
struct FencedTransitionKind {
  std::string_view table;
  std::string_view state_column;
  std::string_view workflow_column;  // the workflow the command results are recorded under
  std::string_view key_prefix;       // "handoff:" and the like
  std::string_view event_type;
  std::string_view read_error;    // "reading ... transition: %w"
  std::string_view update_error;  // "transitioning ...: %w"
  std::string_view record_error;  // "recording ... command result: %w"
  // Whether the (trimmed) expected state may move to the (trimmed) next state.
  std::function<bool(std::string_view expected, std::string_view next)> allowed;
  // The kind's own check before any database work, if any.
  std::function<Error()> precondition;
  // The kind's own check inside the transaction, after the replay lookup, if any.
  std::function<Error(const Context&, sqldb::Handle& tx, const FencedRow& row)> check;
  // "col = ?, ..." of the update (state and revision included) with its arguments.
  std::function<std::string(uint64_t new_revision, sqldb::Args* args)> updates;
};

// Moves the row from the expected to the next state under the caller's lease, once per
// command: the first success records its result as a workflow event, and a repetition with
// the same command id and fingerprint returns that result (applied false) without writing.
// A missing row or one at another revision or state is ErrExecutionRevisionStale, a lost
// lease ErrExecutionLeaseFenceStale; invalid input ErrExecutionRequestIncomplete before any
// database work. Runs in one runner transaction.
Result<AgentCommandResult> RunFencedTransition(const Context& ctx, sqldb::Handle& db,
                                               const FencedTransitionKind& kind,
                                               const FencedTransition& transition);

}  // namespace internal

}  // namespace pluvo::repository::agents
