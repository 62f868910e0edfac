// The rows of the workflow execution store: workflows with their tasks, the invocations that
// carry a task out, the artifacts tasks publish, the workflow event log, and the rows that
// projection write sets create beside them (root proposals, root final deliveries, workflow
// handoffs, queued inputs). Each lists its columns once, in table order.
//
//   AgentWorkflowModel workflow{.project_id = "p1", .id = "w1", .session_id = "s1"};
//   FillInsertDefaults(&workflow, db.Now());  // status "active", revision 1, stamped times
//   std::string sql = "SELECT " + ColumnList<AgentTaskModel>() + " ...";
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "packages/base/time_text.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::agents {

// One agent_workflows row.
struct AgentWorkflowModel {
  // Records are built with designated initializers, which C++ accepts only in declaration order
  // and only for aggregates; reordering members or adding a constructor breaks such callers.
  std::string project_id;
  std::string id;
  std::string session_id;
  // A plain string, so a workflow without a root task yet holds "" here and not nullopt.
  std::string root_task_id;
  // Left empty, it becomes "active" at insert, which is the value ListRecoverable selects on.
  std::string status;
  std::string goal_json;
  std::string plan_json;
  // The two version counters get no insert default: a 0 here stays 0, while a revision of 0
  // becomes 1.
  uint64_t goal_version = 0;
  uint64_t plan_version = 0;
  uint64_t revision = 0;
  // FillInsertDefaults gives created_at and updated_at the same time when both are zero.
  // ListRecoverable sorts by created_at, so a time set by the caller also decides the row's place
  // in that list.
  Time created_at;
  Time updated_at;
  // Not stamped at insert; it stays unset until a caller gives it a value.
  std::optional<Time> completed_at;

  // Ties each column name to the member that holds its value. A new field needs its declaration
  // and an entry here, and a name paired with the wrong member of the same type still compiles.
  // The return type is deduced, so the body has to stay in the header where users of the tuple can
  // see it.
  static auto SqlColumns() {
    using M = AgentWorkflowModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("session_id", &M::session_id), sqldb::Col("root_task_id", &M::root_task_id),
        sqldb::Col("status", &M::status), sqldb::Col("goal_json", &M::goal_json),
        sqldb::Col("plan_json", &M::plan_json), sqldb::Col("goal_version", &M::goal_version),
        sqldb::Col("plan_version", &M::plan_version), sqldb::Col("revision", &M::revision),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("updated_at", &M::updated_at),
        sqldb::Col("completed_at", &M::completed_at));
  }
};

// One agent_tasks row.
struct AgentTaskModel {
  std::string project_id;
  std::string id;
  std::string workflow_id;
  // Unset means no parent, which is distinct from an empty id. FillInsertDefaults does not look at
  // it when it picks a role.
  std::optional<std::string> parent_task_id;
  // An empty role becomes "child" even when parent_task_id is unset, so whoever creates a task
  // with another role has to set it before the insert.
  std::string role;
  std::string name;
  std::string task;
  // Becomes "pending" when empty, unlike a workflow, which starts as "active".
  std::string status;
  std::string current_action;
  uint64_t revision = 0;
  // Absence is expressed in two ways here: no current invocation is nullopt, while no last status
  // and no last error code are empty strings. Code that tests them has to use the matching check.
  std::optional<std::string> current_invocation_id;
  std::string last_invocation_status;
  std::string last_error_code;
  // Left unset by FillInsertDefaults, so a fresh task has a creation time and no start time.
  std::optional<Time> started_at;
  Time created_at;
  Time updated_at;
  std::optional<Time> completed_at;
  // Becomes "{}" when empty, so a row filled with defaults holds a JSON object and not an empty
  // string. It is declared after the times, and SqlColumns lists it last as well.
  std::string metadata_json;

  // The members have many types, from string to optional time, which is why this returns a tuple
  // of column descriptors and not an array.
  static auto SqlColumns() {
    using M = AgentTaskModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("workflow_id", &M::workflow_id),
        sqldb::Col("parent_task_id", &M::parent_task_id), sqldb::Col("role", &M::role),
        sqldb::Col("name", &M::name), sqldb::Col("task", &M::task),
        sqldb::Col("status", &M::status), sqldb::Col("current_action", &M::current_action),
        sqldb::Col("revision", &M::revision),
        sqldb::Col("current_invocation_id", &M::current_invocation_id),
        sqldb::Col("last_invocation_status", &M::last_invocation_status),
        sqldb::Col("last_error_code", &M::last_error_code),
        sqldb::Col("started_at", &M::started_at), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("updated_at", &M::updated_at), sqldb::Col("completed_at", &M::completed_at),
        sqldb::Col("metadata_json", &M::metadata_json));
  }
};

// One agent_invocations row: one engine run carrying out a task. The root-final challenge
// and seal columns are written with the row and never rewritten by this store.
struct AgentInvocationModel {
  std::string project_id;
  std::string id;
  std::string workflow_id;
  std::string task_id;
  // Unset for an invocation without a parent; no default is filled in for it.
  std::optional<std::string> parent_invocation_id;
  std::string run_id;
  // The three native ids are plain strings without a default, so an id that is not known at insert
  // is carried as "".
  std::string native_session_id;
  std::string native_thread_id;
  std::string native_tool_call_id;
  // Empty becomes "pending", the same starting value as a task, but the two are set separately:
  // changing one record does not touch the other.
  std::string status;
  uint64_t revision = 0;
  // This field and the five after it are optional and get no insert default. An invocation created
  // without them keeps them unset, and a caller that needs them has to supply them with the new
  // row.
  std::optional<std::string> root_final_challenge_hash;
  std::optional<std::string> root_final_challenge_status;
  std::optional<std::string> root_final_seal_token_hash;
  std::optional<std::string> root_final_proposal_snapshot_hash;
  std::optional<Time> root_finalization_sealed_at;
  std::optional<Time> root_final_challenge_consumed_at;
  // Start and completion are optional because they may not have happened yet; created_at and
  // updated_at are plain because FillInsertDefaults fills them.
  std::optional<Time> started_at;
  Time created_at;
  Time updated_at;
  std::optional<Time> completed_at;
  std::string metadata_json;

  // The root_final_ and root_finalization_ names are close to each other and several share a type,
  // so check the string against the member when editing: the compiler does not notice a swapped
  // pair.
  static auto SqlColumns() {
    using M = AgentInvocationModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("workflow_id", &M::workflow_id), sqldb::Col("task_id", &M::task_id),
        sqldb::Col("parent_invocation_id", &M::parent_invocation_id),
        sqldb::Col("run_id", &M::run_id), sqldb::Col("native_session_id", &M::native_session_id),
        sqldb::Col("native_thread_id", &M::native_thread_id),
        sqldb::Col("native_tool_call_id", &M::native_tool_call_id),
        sqldb::Col("status", &M::status), sqldb::Col("revision", &M::revision),
        sqldb::Col("root_final_challenge_hash", &M::root_final_challenge_hash),
        sqldb::Col("root_final_challenge_status", &M::root_final_challenge_status),
        sqldb::Col("root_final_seal_token_hash", &M::root_final_seal_token_hash),
        sqldb::Col("root_final_proposal_snapshot_hash", &M::root_final_proposal_snapshot_hash),
        sqldb::Col("root_finalization_sealed_at", &M::root_finalization_sealed_at),
        sqldb::Col("root_final_challenge_consumed_at", &M::root_final_challenge_consumed_at),
        sqldb::Col("started_at", &M::started_at), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("updated_at", &M::updated_at), sqldb::Col("completed_at", &M::completed_at),
        sqldb::Col("metadata_json", &M::metadata_json));
  }
};

// One agent_artifacts row; a published version replaces the row in place.
struct AgentArtifactModel {
  std::string project_id;
  std::string id;
  std::string workflow_id;
  // A single task id and not optional: an artifact with no producer would carry an empty string.
  std::string producer_task_id;
  // Starts at 1 when left at 0. This record has no revision field, so version is the one number on
  // it that can tell two states of an artifact apart.
  uint64_t version = 0;
  // An empty kind is stored as "other", so a caller that forgets it gets no error from the
  // defaults step.
  std::string kind;
  // The four ref_ fields get no default. Left empty they remain "", and nothing in
  // FillInsertDefaults checks that they are set together.
  std::string ref_type;
  std::string ref_id;
  std::string ref_version;
  std::string ref_fingerprint;
  std::string status;
  std::string title;
  std::string summary;
  std::string metadata_json;
  Time created_at;
  // Stamped only when zero. A record that was read back and is reused still carries its old time,
  // so the caller has to set a new one itself.
  Time updated_at;

  static auto SqlColumns() {
    using M = AgentArtifactModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("workflow_id", &M::workflow_id),
        sqldb::Col("producer_task_id", &M::producer_task_id), sqldb::Col("version", &M::version),
        sqldb::Col("kind", &M::kind), sqldb::Col("ref_type", &M::ref_type),
        sqldb::Col("ref_id", &M::ref_id), sqldb::Col("ref_version", &M::ref_version),
        sqldb::Col("ref_fingerprint", &M::ref_fingerprint), sqldb::Col("status", &M::status),
        sqldb::Col("title", &M::title), sqldb::Col("summary", &M::summary),
        sqldb::Col("metadata_json", &M::metadata_json), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("updated_at", &M::updated_at));
  }
};

// One entry of a workflow's append-only event log; the delivery columns are used only by
// continuations (events with a delivery id).
struct AgentWorkflowEventModel {
  std::string project_id;
  std::string id;
  std::string workflow_id;
  // Has no default, so whoever appends the event must assign it; a 0 is passed on as 0.
  uint64_t sequence = 0;
  // Task and invocation are both optional, so an event can concern the workflow as a whole.
  std::optional<std::string> task_id;
  std::optional<std::string> invocation_id;
  std::string event_type;
  uint64_t event_version = 0;
  // Unlike the JSON fields of workflows and tasks, this one is not turned into "{}" when empty;
  // the caller has to provide the text.
  std::string payload_json;
  std::string payload_fingerprint;
  std::string idempotency_key;
  uint64_t command_result_revision = 0;
  // ListRecoverable treats a row with a non-null id as a possible continuation. An ordinary event
  // should leave this unset and not use an empty string, since an empty string can pass a NOT NULL
  // test.
  std::optional<std::string> delivery_id;
  std::optional<std::string> resume_token;
  // No default is filled in. ListRecoverable accepts 'pending', 'leased' and 'delivered', so an
  // event with a delivery id but no status is not returned by it.
  std::optional<std::string> delivery_status;
  // ListRecoverable does not look at the owner or the expiry, so events under a running lease are
  // returned too and the consumer has to check the lease.
  std::optional<std::string> lease_owner;
  std::optional<Time> lease_until;
  uint64_t lease_token = 0;
  uint64_t attempt = 0;
  std::string last_error;
  // Not part of the ListRecoverable filter: an event whose next attempt lies in the future is
  // still returned.
  std::optional<Time> next_attempt_at;
  std::optional<Time> delivered_at;
  std::optional<Time> acked_at;
  std::optional<Time> discarded_at;
  std::string discard_reason;
  // The one time that is stamped at insert; the delivery times above stay unset.
  Time created_at;

  static auto SqlColumns() {
    using M = AgentWorkflowEventModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("workflow_id", &M::workflow_id), sqldb::Col("sequence", &M::sequence),
        sqldb::Col("task_id", &M::task_id), sqldb::Col("invocation_id", &M::invocation_id),
        sqldb::Col("event_type", &M::event_type), sqldb::Col("event_version", &M::event_version),
        sqldb::Col("payload_json", &M::payload_json),
        sqldb::Col("payload_fingerprint", &M::payload_fingerprint),
        sqldb::Col("idempotency_key", &M::idempotency_key),
        sqldb::Col("command_result_revision", &M::command_result_revision),
        sqldb::Col("delivery_id", &M::delivery_id), sqldb::Col("resume_token", &M::resume_token),
        sqldb::Col("delivery_status", &M::delivery_status),
        sqldb::Col("lease_owner", &M::lease_owner), sqldb::Col("lease_until", &M::lease_until),
        sqldb::Col("lease_token", &M::lease_token), sqldb::Col("attempt", &M::attempt),
        sqldb::Col("last_error", &M::last_error),
        sqldb::Col("next_attempt_at", &M::next_attempt_at),
        sqldb::Col("delivered_at", &M::delivered_at), sqldb::Col("acked_at", &M::acked_at),
        sqldb::Col("discarded_at", &M::discarded_at),
        sqldb::Col("discard_reason", &M::discard_reason), sqldb::Col("created_at", &M::created_at));
  }
};

// One agent_root_proposals row.
struct AgentRootProposalModel {
  std::string project_id;
  std::string id;
  std::string workflow_id;
  // Together with the project and the workflow this is the replay key: CreateRootProposal looks
  // for a row with the same three values before it inserts one.
  std::string command_id;
  // A matching fingerprint alone does not make a replay; CreateRootProposal compares the action,
  // payload, origin, proposer and expected versions as well.
  std::string command_fingerprint;
  // Must not be blank, yet it is stored and compared as given: "stop" and "stop " under one
  // command id are a conflict, although ids with extra spaces are trimmed.
  std::string action;
  std::string payload_json;
  // CreateRootProposal rejects a blank value before the defaults are applied, so on that path the
  // "{}" default never comes into play.
  std::string authenticated_origin_json;
  std::string origin_root_invocation_id;
  // The proposer ids are not required by CreateRootProposal, but they are compared on a replay, so
  // a retry has to send the same values, empty ones included.
  std::string proposer_task_id;
  std::string proposer_invocation_id;
  // Unset and 0 are different here. Two unset values compare equal, but a retry that sends 0 where
  // the first call sent nothing is treated as a different command.
  std::optional<uint64_t> expected_goal_version;
  std::optional<uint64_t> expected_plan_version;
  std::optional<uint64_t> expected_task_revision;
  // Has to be "pending" at creation, and ListPendingRootProposals stops returning the row once it
  // holds another value.
  std::string status;
  // Takes the part that created_at has in other rows. There is no created_at column here, so
  // ListInto, which sorts by that name, cannot be used on this type.
  Time proposed_at;
  std::optional<Time> committed_at;
  std::optional<Time> discarded_at;
  std::string discard_reason;

  static auto SqlColumns() {
    using M = AgentRootProposalModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("workflow_id", &M::workflow_id), sqldb::Col("command_id", &M::command_id),
        sqldb::Col("command_fingerprint", &M::command_fingerprint),
        sqldb::Col("action", &M::action), sqldb::Col("payload_json", &M::payload_json),
        sqldb::Col("authenticated_origin_json", &M::authenticated_origin_json),
        sqldb::Col("origin_root_invocation_id", &M::origin_root_invocation_id),
        sqldb::Col("proposer_task_id", &M::proposer_task_id),
        sqldb::Col("proposer_invocation_id", &M::proposer_invocation_id),
        sqldb::Col("expected_goal_version", &M::expected_goal_version),
        sqldb::Col("expected_plan_version", &M::expected_plan_version),
        sqldb::Col("expected_task_revision", &M::expected_task_revision),
        sqldb::Col("status", &M::status), sqldb::Col("proposed_at", &M::proposed_at),
        sqldb::Col("committed_at", &M::committed_at), sqldb::Col("discarded_at", &M::discarded_at),
        sqldb::Col("discard_reason", &M::discard_reason));
  }
};

// One agent_root_final_deliveries row: the final answer of a root invocation on its way into
// the session.
struct AgentRootFinalDeliveryModel {
  std::string project_id;
  std::string id;
  // Part of the lookup key: GetRootFinalDelivery needs the session as well as the project and the
  // id.
  std::string session_id;
  std::string workflow_id;
  std::string root_task_id;
  std::string root_invocation_id;
  std::string root_run_id;
  std::string message_event_id;
  std::string run_completed_event_id;
  std::string event_bundle_json;
  std::string bundle_fingerprint;
  // Does the work of a status. ListRecoverable puts 'pending' and 'journaled' rows in one list and
  // 'failed' rows in another; a row in any other phase is in neither.
  std::string phase;
  uint64_t revision = 0;
  std::string failure_code;
  // Both sequence bounds keep 0 at insert, so 0 has to be read as possibly not assigned.
  uint64_t jsonl_first_sequence = 0;
  uint64_t jsonl_last_sequence = 0;
  std::optional<std::string> lease_owner;
  std::optional<Time> lease_until;
  uint64_t lease_token = 0;
  uint64_t attempt = 0;
  std::string last_error;
  std::optional<Time> next_attempt_at;
  Time created_at;
  // ListRecoverable goes by phase and not by these times: a row with journaled_at set whose phase
  // is still "pending" is selected as pending. Update phase and time together.
  std::optional<Time> journaled_at;
  std::optional<Time> published_at;

  static auto SqlColumns() {
    using M = AgentRootFinalDeliveryModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("session_id", &M::session_id), sqldb::Col("workflow_id", &M::workflow_id),
        sqldb::Col("root_task_id", &M::root_task_id),
        sqldb::Col("root_invocation_id", &M::root_invocation_id),
        sqldb::Col("root_run_id", &M::root_run_id),
        sqldb::Col("message_event_id", &M::message_event_id),
        sqldb::Col("run_completed_event_id", &M::run_completed_event_id),
        sqldb::Col("event_bundle_json", &M::event_bundle_json),
        sqldb::Col("bundle_fingerprint", &M::bundle_fingerprint), sqldb::Col("phase", &M::phase),
        sqldb::Col("revision", &M::revision), sqldb::Col("failure_code", &M::failure_code),
        sqldb::Col("jsonl_first_sequence", &M::jsonl_first_sequence),
        sqldb::Col("jsonl_last_sequence", &M::jsonl_last_sequence),
        sqldb::Col("lease_owner", &M::lease_owner), sqldb::Col("lease_until", &M::lease_until),
        sqldb::Col("lease_token", &M::lease_token), sqldb::Col("attempt", &M::attempt),
        sqldb::Col("last_error", &M::last_error),
        sqldb::Col("next_attempt_at", &M::next_attempt_at),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("journaled_at", &M::journaled_at),
        sqldb::Col("published_at", &M::published_at));
  }
};

// One agent_workflow_handoffs row: the passage from a predecessor workflow to its successor.
struct AgentWorkflowHandoffModel {
  std::string project_id;
  std::string id;
  std::string session_id;
  std::string predecessor_workflow_id;
  std::string successor_workflow_id;
  std::string replace_command_id;
  std::string replace_command_fingerprint;
  std::string proposal_id;
  std::string predecessor_final_delivery_id;
  std::string user_message_id;
  // This and the original user message become "{}" when empty; the other text fields of the
  // handoff, apart from status, are left as given.
  std::string handoff_summary_json;
  std::string original_user_message_json;
  std::string successor_root_task_id;
  std::string successor_invocation_id;
  std::string successor_run_id;
  std::string dispatch_message_id;
  std::string dispatch_fingerprint;
  std::string recovery_capability;
  // ListRecoverable returns handoffs in 'pending', 'leased', 'sending' and 'unknown'. A new status
  // that still needs work must be added to that query, or its rows are not picked up.
  std::string status;
  uint64_t revision = 0;
  // Empty unless the caller sets it, whereas a missing lease_owner is nullopt.
  std::string lease_mode;
  std::optional<std::string> lease_owner;
  std::optional<Time> lease_until;
  uint64_t lease_token = 0;
  // Begins at 0, which is a real count here and is not replaced by a default.
  uint64_t technical_attempt_count = 0;
  std::optional<Time> send_started_at;
  std::string remote_message_id;
  std::string remote_correlation;
  std::string last_error;
  std::optional<Time> next_attempt_at;
  Time created_at;
  std::optional<Time> started_at;
  // A handoff with an unknown outcome is still recoverable, so this time marks a state that has to
  // be followed up and not an end.
  std::optional<Time> unknown_at;
  std::optional<Time> failed_at;
  std::optional<Time> cancelled_at;

  static auto SqlColumns() {
    using M = AgentWorkflowHandoffModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("session_id", &M::session_id),
        sqldb::Col("predecessor_workflow_id", &M::predecessor_workflow_id),
        sqldb::Col("successor_workflow_id", &M::successor_workflow_id),
        sqldb::Col("replace_command_id", &M::replace_command_id),
        sqldb::Col("replace_command_fingerprint", &M::replace_command_fingerprint),
        sqldb::Col("proposal_id", &M::proposal_id),
        sqldb::Col("predecessor_final_delivery_id", &M::predecessor_final_delivery_id),
        sqldb::Col("user_message_id", &M::user_message_id),
        sqldb::Col("handoff_summary_json", &M::handoff_summary_json),
        sqldb::Col("original_user_message_json", &M::original_user_message_json),
        sqldb::Col("successor_root_task_id", &M::successor_root_task_id),
        sqldb::Col("successor_invocation_id", &M::successor_invocation_id),
        sqldb::Col("successor_run_id", &M::successor_run_id),
        sqldb::Col("dispatch_message_id", &M::dispatch_message_id),
        sqldb::Col("dispatch_fingerprint", &M::dispatch_fingerprint),
        sqldb::Col("recovery_capability", &M::recovery_capability),
        sqldb::Col("status", &M::status), sqldb::Col("revision", &M::revision),
        sqldb::Col("lease_mode", &M::lease_mode), sqldb::Col("lease_owner", &M::lease_owner),
        sqldb::Col("lease_until", &M::lease_until), sqldb::Col("lease_token", &M::lease_token),
        sqldb::Col("technical_attempt_count", &M::technical_attempt_count),
        sqldb::Col("send_started_at", &M::send_started_at),
        sqldb::Col("remote_message_id", &M::remote_message_id),
        sqldb::Col("remote_correlation", &M::remote_correlation),
        sqldb::Col("last_error", &M::last_error),
        sqldb::Col("next_attempt_at", &M::next_attempt_at),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("started_at", &M::started_at),
        sqldb::Col("unknown_at", &M::unknown_at), sqldb::Col("failed_at", &M::failed_at),
        sqldb::Col("cancelled_at", &M::cancelled_at));
  }
};

// One agent_queued_inputs row: a user message accepted while the session was busy.
struct AgentQueuedInputModel {
  std::string project_id;
  std::string id;
  std::string session_id;
  // Acceptance and dispatch are recorded as two separate optional ids, so an input can be accepted
  // under one workflow and dispatched to another, or have neither.
  std::optional<std::string> accepted_workflow_id;
  std::optional<std::string> dispatch_workflow_id;
  std::string user_message_event_id;
  std::string user_display_event_json;
  std::string display_fingerprint;
  // Independent of status although both start as "pending": setting one to another value does not
  // stop the other from getting its default.
  std::string display_phase;
  std::optional<std::string> blocked_by_final_delivery_id;
  std::optional<std::string> blocked_by_handoff_id;
  std::string status;
  uint64_t revision = 0;
  std::optional<std::string> lease_owner;
  std::optional<Time> lease_until;
  uint64_t lease_token = 0;
  // Stamped in place of created_at, which this row does not have. ListRecoverable does not read
  // queued inputs, so recovery code has to obtain them by another call.
  Time accepted_at;
  std::optional<Time> dispatched_at;
  std::optional<Time> cancelled_at;

  static auto SqlColumns() {
    using M = AgentQueuedInputModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("session_id", &M::session_id),
        sqldb::Col("accepted_workflow_id", &M::accepted_workflow_id),
        sqldb::Col("dispatch_workflow_id", &M::dispatch_workflow_id),
        sqldb::Col("user_message_event_id", &M::user_message_event_id),
        sqldb::Col("user_display_event_json", &M::user_display_event_json),
        sqldb::Col("display_fingerprint", &M::display_fingerprint),
        sqldb::Col("display_phase", &M::display_phase),
        sqldb::Col("blocked_by_final_delivery_id", &M::blocked_by_final_delivery_id),
        sqldb::Col("blocked_by_handoff_id", &M::blocked_by_handoff_id),
        sqldb::Col("status", &M::status), sqldb::Col("revision", &M::revision),
        sqldb::Col("lease_owner", &M::lease_owner), sqldb::Col("lease_until", &M::lease_until),
        sqldb::Col("lease_token", &M::lease_token), sqldb::Col("accepted_at", &M::accepted_at),
        sqldb::Col("dispatched_at", &M::dispatched_at),
        sqldb::Col("cancelled_at", &M::cancelled_at));
  }
};

// What an insert writes for a field left at its zero value whose column has a schema
// default: the default, set on the record; a zero creation, proposal, acceptance or update
// time becomes now. Applied before a row is inserted and before a replay is compared with
// the stored row, so that a repeated call that leaves the same fields empty matches.
void FillInsertDefaults(AgentWorkflowModel* row, Time now);
// The overloads are told apart by the pointer type alone. Each writes through the pointer without
// testing it, so row has to point to an existing record.
void FillInsertDefaults(AgentTaskModel* row, Time now);
void FillInsertDefaults(AgentInvocationModel* row, Time now);
void FillInsertDefaults(AgentArtifactModel* row, Time now);
// Touches event_version and created_at and nothing else, so the delivery fields must be complete
// before the call.
void FillInsertDefaults(AgentWorkflowEventModel* row, Time now);
// CreateRootProposal calls this on its own copy with the time of the transaction handle, so the
// caller's record keeps its empty fields.
void FillInsertDefaults(AgentRootProposalModel* row, Time now);
void FillInsertDefaults(AgentRootFinalDeliveryModel* row, Time now);
void FillInsertDefaults(AgentWorkflowHandoffModel* row, Time now);
// A row passed with status "x" and an empty display_phase comes out with "x" and "pending",
// revision 1 if it was 0, and accepted_at set to now if it was zero.
void FillInsertDefaults(AgentQueuedInputModel* row, Time now);

}  // namespace pluvo::repository::agents
