/*
 * Appends events to a workflow's log at most once per idempotency key, and moves leased rows
 * between states with the outcome written to that same log. Both paths look the key up first
 * through EventByKey: a hit yields the stored event or result, or a conflict when the content
 * differs, and a miss goes on to write. RunFencedTransition reads the row, looks for a recorded
 * result, checks lease and revision, updates the row and then inserts the result event, all in one
 * transaction. The log is the shared state: sequence numbers are derived from it and replays are
 * answered from it.
 */
#include "services/server/internal/repository/agents/execution_commands.h"

#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/agents/execution_errors.h"
#include "services/server/internal/repository/agents/execution_transaction.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::agents::internal {
namespace {

bool Blank(std::string_view text) { return strings::TrimSpace(text).empty(); }

std::string Trimmed(std::string_view text) { return strings::TrimSpaceCopy(text); }

// A key is scoped to its project and workflow, so the same key under another workflow is a
// different event. A miss comes back as an error that IsRecordNotFound recognises; callers have to
// tell it from a failed read.
Result<AgentWorkflowEventModel> EventByKey(const Context& ctx, sqldb::Handle& tx,
                                           std::string_view project_id,
                                           std::string_view workflow_id,
                                           std::string_view idempotency_key) {
  return GetArgs<AgentWorkflowEventModel>(
      ctx, tx,
      "SELECT " + ColumnList<AgentWorkflowEventModel>() +
          " FROM agent_workflow_events WHERE project_id = ? AND workflow_id = ? AND "
          "idempotency_key = ?",
      sqldb::MakeArgs(project_id, workflow_id, idempotency_key));
}

// A stored event of the same key: the same content is a replay, other content a conflict.
Result<AgentIdempotentEventResult> Replay(const AgentWorkflowEventModel& stored,
                                          const AgentWorkflowEventModel& event) {
  // The id, sequence and created_at are left out of the comparison: a repetition may carry a fresh
  // event id and still gets the stored event back.
  if (stored.payload_fingerprint != event.payload_fingerprint ||
      stored.payload_json != event.payload_json || stored.event_type != event.event_type ||
      stored.event_version != event.event_version) {
    return ErrCommandPayloadConflict();
  }
  return AgentIdempotentEventResult{.applied = false, .event = stored};
}

}  // namespace

// One past the highest stored sequence, so gaps are not filled: a log holding 1 and 7 gives 8. The
// read reserves nothing; another transaction can compute the same number until one of them has
// inserted its event.
Result<uint64_t> NextWorkflowEventSequenceTx(const Context& ctx, sqldb::Handle& tx,
                                             std::string_view project_id,
                                             std::string_view workflow_id) {
  Result<int64_t> next = tx.Get<int64_t>(
      ctx,
      "SELECT COALESCE(MAX(sequence), 0) + 1 FROM agent_workflow_events WHERE project_id = ? "
      "AND workflow_id = ?",
      project_id, workflow_id);
  if (!next.ok()) return Errorf("allocating agent workflow event sequence: %w", next.error());
  // Keeps the result at 1 or more: a negative value would turn into a huge unsigned number, and 0
  // is what CreateWorkflowEventTx takes as a request to allocate a sequence.
  return *next <= 0 ? uint64_t{1} : static_cast<uint64_t>(*next);
}

Error ValidateWorkflowEvent(const AgentWorkflowEventModel& event) {
  if (Blank(event.project_id) || Blank(event.workflow_id) || Blank(event.id) ||
      Blank(event.idempotency_key) || Blank(event.payload_fingerprint)) {
    return ErrExecutionRequestIncomplete();
  }
  return Error();
}

Result<AgentIdempotentEventResult> CreateWorkflowEventTx(const Context& ctx, sqldb::Handle& tx,
                                                         AgentWorkflowEventModel event) {
  // The event was passed by value, so trimming changes this function's own copy. It comes before
  // the check and the lookup, so " k7 " and "k7" are one key and the trimmed text is what gets
  // stored.
  for (std::string* field : {&event.project_id, &event.workflow_id, &event.id,
                             &event.idempotency_key, &event.payload_fingerprint}) {
    *field = Trimmed(*field);
  }
  PLUVO_TRY(ValidateWorkflowEvent(event));
  // Done before the lookup, so that Replay compares the same filled-in values that an insert would
  // store.
  FillInsertDefaults(&event, tx.Now());

  Result<AgentWorkflowEventModel> stored =
      EventByKey(ctx, tx, event.project_id, event.workflow_id, event.idempotency_key);
  if (stored.ok()) return Replay(*stored, event);
  // Only a miss lets the append go on; another read error says nothing about whether the key is
  // taken.
  if (!IsRecordNotFound(stored.error())) {
    return Errorf("checking agent workflow event command: %w", stored.error());
  }

  // A sequence the caller set is kept as it is; if another event of the workflow holds it, the
  // insert below is refused.
  if (event.sequence == 0) {
    PLUVO_ASSIGN_OR_RETURN(
        event.sequence, NextWorkflowEventSequenceTx(ctx, tx, event.project_id, event.workflow_id));
  }
  sqldb::Args args;
  // Taken after the sequence is settled, as the arguments include it. Both inserts in the
  // savepoint use this list.
  AppendInsertArgs(event, &args);
  const std::string insert = InsertSQL<AgentWorkflowEventModel>("agent_workflow_events", 1);
  // In a savepoint: a refused insert leaves the transaction usable for the lookup below
  // (PostgreSQL aborts the whole transaction otherwise). Skipping a conflicting row makes
  // PostgreSQL report a row that a concurrent writer committed out of this transaction's sight
  // as a serialization failure, which the runner retries with a fresh view, rather than as a
  // duplicate key; a conflicting row in sight is then named by the plain insert.
  Error refused = tx.Transaction(ctx, [&](sqldb::Handle& sp) -> Error {
    PLUVO_ASSIGN_OR_RETURN(sqldb::ExecResult put,
                           sp.ExecArgs(ctx, insert + " ON CONFLICT DO NOTHING", args));
    // No error and no inserted row means that a conflicting row was skipped. The plain insert then
    // meets the same conflict and returns the engine's own error, which ends up in refused.
    if (put.rows_affected == 1) return Error();
    return sp.ExecArgs(ctx, insert, args).error();
  });
  if (!refused) return AgentIdempotentEventResult{.applied = true, .event = std::move(event)};

  // Another writer may have appended the same key meanwhile.
  stored = EventByKey(ctx, tx, event.project_id, event.workflow_id, event.idempotency_key);
  // No event under this key means the refusal had another cause, such as a taken event id or
  // sequence, so the insert's error is reported and not the lookup's.
  if (!stored.ok()) return Errorf("creating agent workflow event: %w", refused);
  return Replay(*stored, event);
}

Error ValidateFencedCommand(const FencedCommand& command) {
  // 0 is also the default in FencedCommand, so a token the caller left unset is refused too.
  if (command.lease_token == 0) return ErrExecutionRequestIncomplete();
  for (std::string_view text :
       {command.project_id, command.session_id, command.row_id, command.expected_state,
        command.next_state, command.lease_owner, command.command_id, command.command_fingerprint}) {
    if (Blank(text)) return ErrExecutionRequestIncomplete();
  }
  return Error();
}

Result<std::optional<AgentCommandResult>> FindCommandResultTx(const Context& ctx, sqldb::Handle& tx,
                                                              std::string_view project_id,
                                                              std::string_view workflow_id,
                                                              std::string_view idempotency_key,
                                                              std::string_view fingerprint) {
  Result<AgentWorkflowEventModel> stored =
      EventByKey(ctx, tx, project_id, workflow_id, idempotency_key);
  if (!stored.ok()) {
    // An empty optional is a success: no result is recorded under the key, and the caller may
    // perform the command.
    if (IsRecordNotFound(stored.error())) return std::optional<AgentCommandResult>();
    return Errorf("reading agent command result: %w", stored.error());
  }
  // Only the given side is trimmed, because NewCommandResultEvent stores the fingerprint trimmed.
  // The result text is not compared, so a repetition that brings another result still gets the
  // first one.
  if (stored->payload_fingerprint != strings::TrimSpace(fingerprint)) {
    return ErrCommandPayloadConflict();
  }
  return std::optional<AgentCommandResult>(AgentCommandResult{
      .applied = false,
      .revision = stored->command_result_revision,
      .result_json = stored->payload_json,
  });
}

std::string CommandResultEventID(std::string_view project_id, std::string_view workflow_id,
                                 std::string_view idempotency_key) {
  // The zero bytes mark where a part ends: without them the parts "a", "bc" and "ab", "c" would
  // hash alike.
  std::string material;
  material.append(project_id).push_back('\0');
  material.append(workflow_id).push_back('\0');
  material.append(idempotency_key);
  // The first 16 bytes of the digest give 32 hex digits; with the 8 characters of the prefix the
  // id is 40 long.
  return "command-" + crypto::HexEncode(crypto::Sha256(material).substr(0, 16));
}

Result<AgentWorkflowEventModel> NewCommandResultEvent(
    const Context& ctx, sqldb::Handle& tx, std::string_view project_id,
    std::string_view workflow_id, std::string_view idempotency_key, std::string_view event_type,
    std::string_view fingerprint, std::string_view result_json, uint64_t revision, Time at) {
  AgentWorkflowEventModel event;
  // The number is only read here, so the event has to be inserted in this transaction before
  // another sequence is taken for the workflow.
  PLUVO_ASSIGN_OR_RETURN(event.sequence,
                         NextWorkflowEventSequenceTx(ctx, tx, project_id, workflow_id));
  event.id = CommandResultEventID(project_id, workflow_id, idempotency_key);
  event.project_id = std::string(project_id);
  event.workflow_id = std::string(workflow_id);
  event.event_type = std::string(event_type);
  event.event_version = 1;
  event.payload_json = std::string(result_json);
  event.payload_fingerprint = Trimmed(fingerprint);
  // Stored as given, so a later FindCommandResultTx has to pass exactly this key.
  event.idempotency_key = std::string(idempotency_key);
  event.command_result_revision = revision;
  event.created_at = at;
  return event;
}

Result<AgentCommandResult> RunFencedTransition(const Context& ctx, sqldb::Handle& db,
                                               const FencedTransitionKind& kind,
                                               const FencedTransition& t) {
  PLUVO_TRY(ValidateFencedCommand({.project_id = t.project_id,
                                   .session_id = t.session_id,
                                   .row_id = t.row_id,
                                   .expected_state = t.expected_state,
                                   .next_state = t.next_state,
                                   .lease_owner = t.lease_owner,
                                   .lease_token = t.lease_token,
                                   .command_id = t.command_id,
                                   .command_fingerprint = t.command_fingerprint}));
  // Both are needed further down: the revision guards the update, and the time is compared with
  // the end of the lease and becomes the event's created_at.
  if (t.expected_revision == 0 || t.at.IsZero()) return ErrExecutionRequestIncomplete();
  // Called without a test for emptiness, as is updates below, so a kind has to set both;
  // precondition and check may stay empty.
  if (!kind.allowed(strings::TrimSpace(t.expected_state), strings::TrimSpace(t.next_state))) {
    return ErrExecutionRequestIncomplete();
  }
  if (kind.precondition) PLUVO_TRY(kind.precondition());

  // The aliases give each table's own workflow and state columns the names that
  // FencedRow::SqlColumns lists, so one scanner serves the different kinds.
  const std::string row_sql = "SELECT project_id, id, " + std::string(kind.workflow_column) +
                              " AS workflow_id, " + std::string(kind.state_column) +
                              " AS state, revision, lease_owner, lease_until, lease_token FROM " +
                              std::string(kind.table) +
                              " WHERE project_id = ? AND session_id = ? AND id = ?";
  // Known in advance because the update matches only a row still at expected_revision: from 1 the
  // row goes to 2.
  const uint64_t new_revision = t.expected_revision + 1;
  AgentCommandResult result;
  Error err = agents::RunAgentWorkflowTransaction(ctx, db, [&](sqldb::Handle& tx) -> Error {
    // Declared inside the callback, so that an attempt the runner repeats starts with an empty row
    // and found unset.
    sqldb::RowScanner<FencedRow> scanner;
    FencedRow row;
    bool found = false;
    Error read = tx.QueryArgs(
        ctx, row_sql,
        sqldb::MakeArgs(Trimmed(t.project_id), Trimmed(t.session_id), Trimmed(t.row_id)),
        [&](const sqldb::Row& r) -> Error {
          found = true;
          return scanner.Scan(r, &row);
        });
    if (read) return Errorf(kind.read_error, read);
    // A query without rows is no error, hence the separate flag.
    if (!found) return ErrExecutionRevisionStale();

    // With the prefix "handoff:", row h1 and command " c1 " the key is "handoff:h1:c1". The row id
    // in it lets two rows use the same command id.
    const std::string key = std::string(kind.key_prefix) + row.id + ":" + Trimmed(t.command_id);
    PLUVO_ASSIGN_OR_RETURN(
        std::optional<AgentCommandResult> stored,
        FindCommandResultTx(ctx, tx, row.project_id, row.workflow_id, key, t.command_fingerprint));
    // The replay is answered before the lease, revision and state checks: the first success has
    // moved the row on, so a repetition would fail them.
    if (stored) {
      result = std::move(*stored);
      return Error();
    }
    if (kind.check) PLUVO_TRY(kind.check(ctx, tx, row));

    // A null owner reads as empty and matches no caller, since a blank lease_owner was refused
    // above. The end of the lease is exclusive: with lease_until at 100, a transition at 99 passes
    // and one at 100 is refused.
    if (row.lease_token != t.lease_token ||
        strings::TrimSpace(row.lease_owner.value_or("")) != strings::TrimSpace(t.lease_owner) ||
        !row.lease_until || row.lease_until->IsZero() || !(t.at < *row.lease_until)) {
      return ErrExecutionLeaseFenceStale();
    }
    if (row.revision != t.expected_revision || row.state != strings::TrimSpace(t.expected_state)) {
      return ErrExecutionRevisionStale();
    }

    sqldb::Args args;
    // The kind pushes its SET arguments first and the WHERE arguments follow, because placeholders
    // are matched by position.
    std::string sql =
        "UPDATE " + std::string(kind.table) + " SET " + kind.updates(new_revision, &args);
    sql += " WHERE project_id = ? AND session_id = ? AND id = ? AND " +
           std::string(kind.state_column) +
           " = ? AND revision = ? AND lease_owner = ? AND lease_token = ? AND lease_until > ?";
    // The statement repeats the conditions checked above, so a row that changed since it was read
    // is not overwritten. expected_state and lease_owner are bound untrimmed here: " leased "
    // passes the check above but matches no row, which ends as stale.
    for (sqldb::Value v :
         sqldb::MakeArgs(row.project_id, Trimmed(t.session_id), row.id, t.expected_state,
                         t.expected_revision, t.lease_owner, t.lease_token, t.at)) {
      args.push_back(std::move(v));
    }
    Result<sqldb::ExecResult> updated = tx.ExecArgs(ctx, sql, args);
    if (!updated.ok()) return Errorf(kind.update_error, updated.error());
    if (updated->rows_affected != 1) return ErrExecutionRevisionStale();

    // Written in the update's transaction, so that the moved row and its recorded result are
    // committed together.
    PLUVO_ASSIGN_OR_RETURN(
        AgentWorkflowEventModel event,
        NewCommandResultEvent(ctx, tx, row.project_id, row.workflow_id, key, kind.event_type,
                              t.command_fingerprint, t.result_json, new_revision, t.at));
    sqldb::Args insert_args;
    AppendInsertArgs(event, &insert_args);
    Error recorded =
        tx.ExecArgs(ctx, InsertSQL<AgentWorkflowEventModel>("agent_workflow_events", 1),
                    insert_args)
            .error();
    if (recorded) return Errorf(kind.record_error, recorded);
    // The same values a repetition gets from FindCommandResultTx, except that applied is true.
    result =
        AgentCommandResult{.applied = true, .revision = new_revision, .result_json = t.result_json};
    return Error();
  });
  if (err) return err;
  return result;
}

}  // namespace pluvo::repository::agents::internal
