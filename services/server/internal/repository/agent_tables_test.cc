// The agent tables of the workspace schema (sessions with their state, control rows,
// runs, message queues and receipts, selection cards) and the reserved execution tables
// beside them, created into a real SQLite file by the schema creation and checked
// against what they promise.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/testing/schema_db.h"

namespace pluvo::repository {
namespace {

using testing::kT;
using testing::Refusal;

// The nine reserved execution tables.
const std::vector<std::string> kReservedTables = {"agent_workflows",
                                                  "agent_tasks",
                                                  "agent_invocations",
                                                  "agent_artifacts",
                                                  "agent_workflow_events",
                                                  "agent_root_proposals",
                                                  "agent_root_final_deliveries",
                                                  "agent_workflow_handoffs",
                                                  "agent_queued_inputs"};

// The helpers here hand back SQL text and run nothing. A test can therefore join several with ";"
// into one script for Exec, or pass a single statement to ExpectRefused as one that must fail. Ids
// are spliced between quotes without escaping, so they must not contain a quote character. kT is
// spliced in bare, so it has to be a complete SQL expression by itself.
class AgentTablesTest : public testing::SchemaDBTest {
 protected:
  AgentTablesTest() : SchemaDBTest("app.db", "workspace") {}

  // The statement ends without a semicolon, and the caller adds one when it joins several. An
  // empty project makes a global session. The text columns left out take their '' defaults, so a
  // session made here has no title, status or account; the control row is not inserted here
  // either, which one of the tests relies on.
  static std::string Session(const std::string& id, const std::string& project) {
    return "INSERT INTO agent_sessions (session_id, project_id, updated_at) VALUES ('" + id +
           "', '" + project + "', " + kT + ")";
  }
  // Unlike the other parameters, terminal_event is spliced in as raw SQL: pass "'ev1'" with its
  // own quotes, or leave it out for NULL. NULL keeps runs clear of the unique index on
  // terminal_event_id, because SQLite counts NULLs in a unique index as different from each other.
  // The columns named are those that have no default, plus project_id and the event id.
  static std::string Run(const std::string& id, const std::string& session,
                         const std::string& project, const std::string& terminal_event = "NULL") {
    return "INSERT INTO agent_runs (run_id, session_id, project_id, status, prompt_digest, "
           "revision, created_at, terminal_event_id) VALUES ('" +
           id + "', '" + session + "', '" + project + "', 'running', 'd', 1, " + kT + ", " +
           terminal_event + ")";
  }
  // Digest, position and state are the same for each receipt, so what can collide between two of
  // them is the id or the pair of session and request. Note that created_at is a plain integer in
  // this table, where the neighbouring tables keep a datetime, which is why kT is not used here.
  static std::string Receipt(const std::string& id, const std::string& session,
                             const std::string& request) {
    return "INSERT INTO agent_pending_messages (id, session_id, request_id, digest, position, "
           "state, payload_json, created_at) VALUES ('" +
           id + "', '" + session + "', '" + request + "', 'd', 1, 'accepted', '{}', 1714550950000)";
  }

  // Projects p1 and p2; sessions s1 of p1, s2 of p2 and the global session g.
  void Seed() {
    // Projects come first because a session of a project that does not exist is refused. The first
    // Session statement is appended directly to this text, so InsertProjects has to end its own
    // last statement.
    std::string sql = testing::InsertProjects({"p1", "p2"});
    sql += Session("s1", "p1") + ";" + Session("s2", "p2") + ";" + Session("g", "") + ";";
    PLUVO_ASSERT_OK(Exec(sql)) << "seeding";
  }
};

// This compares the whole shape of each table rather than probing for single columns. A column
// that is added, dropped, renamed, reordered or given another default makes the comparison fail,
// so a schema change has to be made here as well.
TEST_F(AgentTablesTest, ColumnsKeysAndIndexes) {
  // An entry reads name:type:not-null:default. A "~" stands for no default, and nothing after the
  // last colon stands for a default of the empty string. So "revision:integer:1:1" is a NOT NULL
  // integer that defaults to 1, while "archived_at:datetime:0:~" may be NULL and has no default. A
  // generated column carries ":generated" at the end. The lists are vectors, so the order of the
  // columns counts.
  const std::map<std::string, std::vector<std::string>> columns = {
      {"agent_sessions",
       {"session_id:text:1:~",
        "project_id:text:1:", "title:text:1:", "engine_id:text:1:", "engine_session_id:text:1:",
        "engine_instruction_digest:text:1:", "engine_runtime_route:text:1:", "last_status:text:1:",
        "last_message:text:1:", "archived_at:datetime:0:~", "updated_at:datetime:1:~",
        "owner_project_id:text:0:~:generated", "owner_account_id:text:1:"}},
      {"agent_session_state",
       {"configuration_id:text:1:", "session_id:text:1:~",
        "project_id:text:1:", "title:text:1:", "status:text:1:", "engine_id:text:1:",
        "engine_session_id:text:1:", "engine_instruction_digest:text:1:", "runtime_route:text:1:",
        "active_run_id:text:1:", "last_run_id:text:1:", "last_run_status:text:1:",
        "last_message:text:1:", "revision:integer:1:0", "created_at:datetime:0:~",
        "updated_at:datetime:0:~", "archived_at:datetime:0:~"}},
      {"agent_session_control",
       {"session_id:text:1:~", "project_id:text:1:", "active_workflow_id:text:0:~",
        "pending_final_delivery_id:text:0:~", "revision:integer:1:0", "root_run_id:text:0:~",
        "root_run_lease_owner:text:0:~", "root_run_lease_until:datetime:0:~",
        "root_run_lease_token:integer:1:0"}},
      {"agent_runs",
       {"run_id:text:1:~",
        "session_id:text:1:~",
        "project_id:text:1:",
        "status:text:1:~",
        "prompt_digest:text:1:~",
        "execution_json:text:1:null",
        "message:text:1:",
        "revision:integer:1:~",
        "created_at:datetime:1:~",
        "started_at:datetime:0:~",
        "completed_at:datetime:0:~",
        "terminal_event_id:text:0:~",
        "terminal_event_status:text:1:",
        "terminal_event_attempt:integer:1:0",
        "terminal_event_next_attempt_at:datetime:0:~",
        "terminal_event_lease_owner:text:0:~",
        "terminal_event_lease_until:datetime:0:~",
        "terminal_event_lease_token:integer:1:0",
        "terminal_event_last_error:text:1:",
        "terminal_event_published_at:datetime:0:~"}},
      {"agent_message_queues",
       {"session_id:text:1:~", "project_id:text:1:", "revision:integer:1:1", "paused:integer:1:0",
        "reason:text:1:", "last_run_id:text:1:"}},
      {"agent_pending_messages",
       {"id:text:1:~", "session_id:text:1:~", "request_id:text:1:~", "digest:text:1:~",
        "position:integer:1:~", "revision:integer:1:1", "state:text:1:~", "payload_json:text:1:~",
        "run_id:text:1:", "edit_token:text:1:", "edit_until:integer:1:0",
        "created_at:integer:1:~"}},
      {"agent_selections",
       {"project_id:text:1:",
        "id:text:1:~",
        "session_id:text:1:",
        "run_id:text:1:",
        "workflow_id:text:1:",
        "requester_task_id:text:1:",
        "source_invocation_id:text:1:",
        "relay_task_id:text:1:",
        "kind:text:1:",
        "decision_kind:text:1:",
        "title:text:1:",
        "prompt:text:1:",
        "options_json:text:1:[]",
        "fields_json:text:1:",
        "intent_json:text:1:",
        "allow_custom:numeric:1:false",
        "status:text:1:~",
        "decision_json:text:1:",
        "generation_claim_fingerprint:text:1:",
        "generation_claimed_at:datetime:0:~",
        "generation_outcome_json:text:1:",
        "generation_completed_at:datetime:0:~",
        "action_fingerprint:text:1:",
        "action_claimed_at:datetime:0:~",
        "action_outcome_json:text:1:",
        "action_completed_at:datetime:0:~",
        "artifact_id:text:1:",
        "artifact_version:integer:1:0",
        "artifact_ref_version:text:1:",
        "artifact_ref_fingerprint:text:1:",
        "resume_token:text:0:~",
        "retention_mode:text:1:ephemeral",
        "retry_of_selection_id:text:0:~",
        "submission_owner:text:1:none",
        "superseded_reason:text:1:",
        "superseded_by_version:text:1:",
        "superseded_at:datetime:0:~",
        "created_at:datetime:1:~",
        "decided_at:datetime:0:~",
        "expires_at:datetime:0:~"}},
      {"agent_workflows",
       {"project_id:text:1:", "id:text:1:~", "session_id:text:1:~", "root_task_id:text:1:~",
        "status:text:1:active", "goal_json:text:1:{}", "plan_json:text:1:{}",
        "goal_version:integer:1:0", "plan_version:integer:1:0", "revision:integer:1:1",
        "created_at:datetime:1:~", "updated_at:datetime:1:~", "completed_at:datetime:0:~"}},
      {"agent_tasks",
       {"project_id:text:1:", "id:text:1:~", "workflow_id:text:1:~", "parent_task_id:text:0:~",
        "role:text:1:child", "name:text:1:", "task:text:1:", "status:text:1:pending",
        "current_action:text:1:", "revision:integer:1:1", "current_invocation_id:text:0:~",
        "last_invocation_status:text:1:", "last_error_code:text:1:", "started_at:datetime:0:~",
        "created_at:datetime:1:~", "updated_at:datetime:1:~", "completed_at:datetime:0:~",
        "metadata_json:text:1:{}"}},
      {"agent_invocations",
       {"project_id:text:1:",
        "id:text:1:~",
        "workflow_id:text:1:~",
        "task_id:text:1:~",
        "parent_invocation_id:text:0:~",
        "run_id:text:1:",
        "native_session_id:text:1:",
        "native_thread_id:text:1:",
        "native_tool_call_id:text:1:",
        "status:text:1:pending",
        "revision:integer:1:1",
        "root_final_challenge_hash:text:0:~",
        "root_final_challenge_status:text:0:~",
        "root_final_seal_token_hash:text:0:~",
        "root_final_proposal_snapshot_hash:text:0:~",
        "root_finalization_sealed_at:datetime:0:~",
        "root_final_challenge_consumed_at:datetime:0:~",
        "started_at:datetime:0:~",
        "created_at:datetime:1:~",
        "updated_at:datetime:1:~",
        "completed_at:datetime:0:~",
        "metadata_json:text:1:{}"}},
      {"agent_artifacts",
       {"project_id:text:1:", "id:text:1:~", "workflow_id:text:1:~",
        "producer_task_id:text:1:", "version:integer:1:1", "kind:text:1:other", "ref_type:text:1:",
        "ref_id:text:1:", "ref_version:text:1:", "ref_fingerprint:text:1:", "status:text:1:draft",
        "title:text:1:", "summary:text:1:", "metadata_json:text:1:{}", "created_at:datetime:1:~",
        "updated_at:datetime:1:~"}},
      {"agent_workflow_events",
       {"project_id:text:1:",
        "id:text:1:~",
        "workflow_id:text:1:~",
        "sequence:integer:1:0",
        "task_id:text:0:~",
        "invocation_id:text:0:~",
        "event_type:text:1:~",
        "event_version:integer:1:1",
        "payload_json:text:1:~",
        "payload_fingerprint:text:1:~",
        "idempotency_key:text:1:~",
        "command_result_revision:integer:1:0",
        "delivery_id:text:0:~",
        "resume_token:text:0:~",
        "delivery_status:text:0:~",
        "lease_owner:text:0:~",
        "lease_until:datetime:0:~",
        "lease_token:integer:1:0",
        "attempt:integer:1:0",
        "last_error:text:1:",
        "next_attempt_at:datetime:0:~",
        "delivered_at:datetime:0:~",
        "acked_at:datetime:0:~",
        "discarded_at:datetime:0:~",
        "discard_reason:text:1:",
        "created_at:datetime:1:~"}},
      {"agent_root_proposals",
       {"project_id:text:1:", "id:text:1:~", "workflow_id:text:1:~", "command_id:text:1:~",
        "command_fingerprint:text:1:~", "action:text:1:~", "payload_json:text:1:~",
        "authenticated_origin_json:text:1:{}", "origin_root_invocation_id:text:1:~",
        "proposer_task_id:text:1:", "proposer_invocation_id:text:1:",
        "expected_goal_version:integer:0:~", "expected_plan_version:integer:0:~",
        "expected_task_revision:integer:0:~", "status:text:1:pending", "proposed_at:datetime:1:~",
        "committed_at:datetime:0:~", "discarded_at:datetime:0:~", "discard_reason:text:1:"}},
      {"agent_root_final_deliveries",
       {"project_id:text:1:",
        "id:text:1:~",
        "session_id:text:1:~",
        "workflow_id:text:1:~",
        "root_task_id:text:1:~",
        "root_invocation_id:text:1:~",
        "root_run_id:text:1:~",
        "message_event_id:text:1:~",
        "run_completed_event_id:text:1:~",
        "event_bundle_json:text:1:~",
        "bundle_fingerprint:text:1:~",
        "phase:text:1:pending",
        "revision:integer:1:1",
        "failure_code:text:1:",
        "jsonl_first_sequence:integer:1:0",
        "jsonl_last_sequence:integer:1:0",
        "lease_owner:text:0:~",
        "lease_until:datetime:0:~",
        "lease_token:integer:1:0",
        "attempt:integer:1:0",
        "last_error:text:1:",
        "next_attempt_at:datetime:0:~",
        "created_at:datetime:1:~",
        "journaled_at:datetime:0:~",
        "published_at:datetime:0:~"}},
      {"agent_workflow_handoffs",
       {"project_id:text:1:",
        "id:text:1:~",
        "session_id:text:1:~",
        "predecessor_workflow_id:text:1:~",
        "successor_workflow_id:text:1:~",
        "replace_command_id:text:1:~",
        "replace_command_fingerprint:text:1:~",
        "proposal_id:text:1:",
        "predecessor_final_delivery_id:text:1:~",
        "user_message_id:text:1:",
        "handoff_summary_json:text:1:{}",
        "original_user_message_json:text:1:{}",
        "successor_root_task_id:text:1:~",
        "successor_invocation_id:text:1:~",
        "successor_run_id:text:1:~",
        "dispatch_message_id:text:1:",
        "dispatch_fingerprint:text:1:",
        "recovery_capability:text:1:",
        "status:text:1:pending",
        "revision:integer:1:1",
        "lease_mode:text:1:",
        "lease_owner:text:0:~",
        "lease_until:datetime:0:~",
        "lease_token:integer:1:0",
        "technical_attempt_count:integer:1:0",
        "send_started_at:datetime:0:~",
        "remote_message_id:text:1:",
        "remote_correlation:text:1:",
        "last_error:text:1:",
        "next_attempt_at:datetime:0:~",
        "created_at:datetime:1:~",
        "started_at:datetime:0:~",
        "unknown_at:datetime:0:~",
        "failed_at:datetime:0:~",
        "cancelled_at:datetime:0:~"}},
      {"agent_queued_inputs",
       {"project_id:text:1:", "id:text:1:~", "session_id:text:1:~", "accepted_workflow_id:text:0:~",
        "dispatch_workflow_id:text:0:~", "user_message_event_id:text:1:~",
        "user_display_event_json:text:1:~", "display_fingerprint:text:1:~",
        "display_phase:text:1:pending", "blocked_by_final_delivery_id:text:0:~",
        "blocked_by_handoff_id:text:0:~", "status:text:1:pending", "revision:integer:1:1",
        "lease_owner:text:0:~", "lease_until:datetime:0:~", "lease_token:integer:1:0",
        "accepted_at:datetime:1:~", "dispatched_at:datetime:0:~", "cancelled_at:datetime:0:~"}},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each table that differs, and
  // the streamed name tells which one it is.
  for (const auto& [table, want] : columns) {
    EXPECT_EQ(testing::Columns(ctx_, *db_, table), want) << table;
  }
  // The selections are keyed by project and id together, so two projects may each have a selection
  // "c1". The other tables in this map are keyed by one id, which must therefore be unique across
  // the whole database, whatever the project.
  const std::map<std::string, std::string> keys = {
      {"agent_sessions", "session_id"},        {"agent_session_state", "session_id"},
      {"agent_session_control", "session_id"}, {"agent_runs", "run_id"},
      {"agent_message_queues", "session_id"},  {"agent_pending_messages", "id"},
      {"agent_selections", "project_id,id"},
  };
  for (const auto& [table, want] : keys) {
    EXPECT_EQ(testing::PrimaryKey(ctx_, *db_, table), want) << table;
  }
  // The reserved tables share one key shape, so the list is walked instead of being spelled out. A
  // new reserved table has to be added to that list, to the column map above and to the rows
  // seeded in the cascade test; without a seeded row its count there would be zero before anything
  // was deleted.
  for (const std::string& table : kReservedTables) {
    EXPECT_EQ(testing::PrimaryKey(ctx_, *db_, table), "project_id,id") << table;
  }
  // A shape lists the index columns in order, with "-" before a descending one and " unique" at
  // the end of a unique index. Column order matters to the queries:
  // "project_id,archived_at,-updated_at,-session_id" serves a lookup by project first. A unique
  // pair such as "project_id,session_id" adds no uniqueness beyond the primary key on session_id,
  // but SQLite requires a unique index over exactly the columns that a composite foreign key
  // refers to.
  const std::map<std::string, std::string> indexes = {
      {"agent_sessions_account_project", "owner_account_id,project_id,updated_at,session_id"},
      {"agent_sessions_owner_project", "owner_project_id"},
      {"agent_sessions_project_archived_idx", "project_id,archived_at"},
      {"agent_sessions_project_history", "project_id,archived_at,-updated_at,-session_id"},
      {"agent_sessions_project_identity", "project_id,session_id unique"},
      {"agent_sessions_project_idx", "project_id"},
      {"agent_sessions_status_idx", "last_status"},
      {"agent_session_state_project_status", "project_id,status,-updated_at,session_id"},
      {"agent_session_state_running", "last_run_status,active_run_id,-updated_at"},
      {"agent_session_control_active_workflow_idx", "active_workflow_id"},
      {"agent_session_control_pending_final_idx", "pending_final_delivery_id"},
      {"agent_session_control_project", "project_id,root_run_lease_until"},
      {"agent_runs_project_status_idx", "project_id,status"},
      {"agent_runs_session_created_idx", "session_id,created_at"},
      {"agent_runs_terminal_delivery_idx",
       "terminal_event_status,terminal_event_next_attempt_at,terminal_event_lease_until"},
      {"agent_runs_terminal_event_id_uidx", "terminal_event_id unique"},
      {"agent_pending_messages_order_idx", "session_id,state,position"},
      {"agent_selections_resume_token_uidx", "resume_token unique"},
      {"agent_selections_status_idx", "project_id,status,created_at"},
      {"agent_selections_workflow_status_idx", "workflow_id,status"},
      {"agent_workflows_session_status_idx", "project_id,session_id,status"},
      {"agent_tasks_parent_idx", "parent_task_id"},
      {"agent_tasks_workflow_identity", "project_id,workflow_id,id unique"},
      {"agent_tasks_workflow_status_idx", "project_id,workflow_id,status"},
      {"agent_invocations_run_idx", "run_id"},
      {"agent_invocations_task_idx", "task_id"},
      {"agent_invocations_workflow_status_idx", "project_id,workflow_id,status"},
      {"agent_artifacts_workflow_idx", "project_id,workflow_id"},
      {"agent_workflow_events_delivery_status_idx", "delivery_status"},
      {"agent_workflow_events_delivery_uidx", "delivery_id unique"},
      {"agent_workflow_events_idempotency_uidx", "project_id,workflow_id,idempotency_key unique"},
      {"agent_workflow_events_resume_uidx", "resume_token unique"},
      {"agent_workflow_events_workflow_sequence_uidx", "project_id,workflow_id,sequence unique"},
      {"agent_root_proposals_origin_status_idx", "workflow_id,origin_root_invocation_id,status"},
      {"agent_root_proposals_workflow_command_uidx", "project_id,workflow_id,command_id unique"},
      {"agent_root_final_message_event_uidx", "message_event_id unique"},
      {"agent_root_final_recovery_idx", "project_id,session_id,phase"},
      {"agent_root_final_root_invocation_uidx", "project_id,root_invocation_id unique"},
      {"agent_root_final_run_event_uidx", "run_completed_event_id unique"},
      {"agent_workflow_handoffs_recovery_idx", "project_id,session_id,status"},
      {"agent_workflow_handoffs_replace_uidx",
       "project_id,predecessor_workflow_id,replace_command_id unique"},
      {"agent_queued_inputs_session_status_idx", "project_id,session_id,status,accepted_at"},
      {"agent_queued_inputs_user_event_uidx", "user_message_event_id unique"},
  };
  // The lookup goes by index name, so a renamed index fails here even if its columns are the same.
  // An index that exists in the database but is not in the map goes unnoticed.
  for (const auto& [index, want] : indexes) {
    EXPECT_EQ(testing::IndexShape(ctx_, *db_, index), want) << index;
  }
}

// Seed writes to agent_sessions and to no control table, so the control rows found here must have
// been made by the schema itself when the sessions were inserted. The second half tries to change
// a session's project in each direction.
TEST_F(AgentTablesTest, SessionGetsItsControlRowAndKeepsItsOwner) {
  Seed();
  // Each row is folded into one string so that a single comparison covers it. COALESCE is needed
  // because joining NULL with || gives NULL, which would blank out the entire string. The global
  // session has an empty project_id, so its text is "g||0|0|null|null", with nothing between the
  // first two bars.
  auto control = db_->Select<std::string>(
      ctx_,
      "SELECT session_id || '|' || project_id || '|' || revision || '|' || root_run_lease_token "
      "|| '|' || COALESCE(active_workflow_id, 'null') || '|' || COALESCE(root_run_id, 'null') "
      "FROM agent_session_control ORDER BY session_id");
  PLUVO_ASSERT_OK(control);
  EXPECT_EQ(*control, (std::vector<std::string>{"g||0|0|null|null", "s1|p1|0|0|null|null",
                                                "s2|p2|0|0|null|null"}));
  // owner_project_id is a generated column: it repeats project_id for a session of a project and
  // is NULL when project_id is empty. A NULL foreign key column is not checked by SQLite, so a
  // nullable copy of this kind can refer to a project where the '' in project_id could not.
  auto owners = db_->Select<std::string>(
      ctx_,
      "SELECT session_id || '=' || COALESCE(owner_project_id, 'null') FROM agent_sessions ORDER "
      "BY session_id");
  PLUVO_ASSERT_OK(owners);
  EXPECT_EQ(*owners, (std::vector<std::string>{"g=null", "s1=p1", "s2=p2"}));

  const std::string immutable = "session ownership is immutable";
  // The three moves cover project to project, global to project and project to global, and each
  // must be stopped by a trigger with the same message. The last case is of another kind:
  // inserting s3 under the unknown project "nope" fails on a foreign key, and with no text given
  // only the code is stated.
  testing::ExpectRefused(
      ctx_, *db_,
      {{"moving a session", "UPDATE agent_sessions SET project_id = 'p2' WHERE session_id = 's1'",
        SQLITE_CONSTRAINT_TRIGGER, immutable},
       {"making a global session a project's",
        "UPDATE agent_sessions SET project_id = 'p1' WHERE session_id = 'g'",
        SQLITE_CONSTRAINT_TRIGGER, immutable},
       {"making a project session global",
        "UPDATE agent_sessions SET project_id = '' WHERE session_id = 's1'",
        SQLITE_CONSTRAINT_TRIGGER, immutable},
       {"session of no project", Session("s3", "nope"), SQLITE_CONSTRAINT_FOREIGNKEY}});
  // Naming project_id in an UPDATE is allowed as long as the value stays the same. Here it is set
  // to 'p1' on a session that already belongs to p1, together with a real change to archived_at,
  // and the statement has to go through. A trigger that fired merely because the column was
  // mentioned would break this.
  PLUVO_EXPECT_OK(Exec("UPDATE agent_sessions SET archived_at = " + kT +
                       ", project_id = 'p1' WHERE session_id = 's1'"));
  EXPECT_EQ(Count("agent_sessions", "archived_at IS NOT NULL"), 1);
  // The three rows belong to g, s1 and s2. SQLite undoes a failed statement together with whatever
  // its triggers did, so the refused insert of s3 must not add a fourth.
  EXPECT_EQ(Count("agent_session_control"), 3) << "a failed insert leaves no control row";
}

// Each bad row should break one rule and nothing else, so that the expected code points at that
// rule. The rows seeded first provide the valid surroundings, and the bad ones use fresh ids such
// as r9, m9 and c9: a repeated primary key would be reported as SQLITE_CONSTRAINT_PRIMARYKEY and
// hide the rule under test.
TEST_F(AgentTablesTest, BadRowsAreRefused) {
  Seed();
  // The order inside the script follows the foreign keys: a session state must exist before its
  // queue, and a queue before its receipts. Session g is deliberately left with neither, since two
  // of the cases below need a session that exists but has no state and no queue. Runs r2 and r3
  // both have a NULL terminal event and are accepted side by side.
  PLUVO_ASSERT_OK(Exec(
      Run("r1", "s1", "p1", "'ev1'") + ";" + Run("r2", "s1", "p1") + ";" + Run("r3", "s1", "p1") +
      ";INSERT INTO agent_session_state (session_id, project_id) VALUES ('s1', "
      "'p1');"
      "INSERT INTO agent_session_state (session_id, project_id) VALUES ('s2', "
      "'p2');"
      "INSERT INTO agent_message_queues (session_id, project_id) VALUES ('s1', 'p1');"
      "INSERT INTO agent_message_queues (session_id, project_id) VALUES ('s2', 'p2');" +
      Receipt("m1", "s1", "req1")));
  // The same client request in another session is its own receipt.
  PLUVO_EXPECT_OK(Exec(Receipt("m2", "s2", "req1")));
  // The text stops in the middle of the VALUES list. Each use adds the id, status, time and resume
  // token, and then the closing parenthesis.
  const std::string selection =
      "INSERT INTO agent_selections (project_id, id, status, created_at, resume_token) VALUES "
      "('p1', ";
  PLUVO_ASSERT_OK(Exec(selection + "'c1', 'pending', " + kT + ", 'tok')"));
  // Two selections without a resume token must both be accepted. The index on resume_token is
  // unique, but it does not compare NULLs, so only real tokens such as 'tok' can clash.
  PLUVO_EXPECT_OK(Exec(selection + "'c2', 'pending', " + kT + ", NULL)"));
  PLUVO_EXPECT_OK(Exec(selection + "'c3', 'pending', " + kT + ", NULL)"));
  // The first case pairs s1 with p2. Both exist, so a key on the session alone would let the run
  // in; it is the pair that has no match. Likewise the receipt for g fails although session g
  // exists, because g has no queue. The selection without a status fails since that column is NOT
  // NULL and has no default to fall back on.
  const std::vector<Refusal> cases = {
      {"run of another project's session", Run("r9", "s1", "p2"), SQLITE_CONSTRAINT_FOREIGNKEY},
      {"run of no session", Run("r9", "nope", "p1"), SQLITE_CONSTRAINT_FOREIGNKEY},
      {"second run with one terminal event", Run("r9", "s1", "p1", "'ev1'"),
       SQLITE_CONSTRAINT_UNIQUE},
      {"state of no session",
       "INSERT INTO agent_session_state (session_id, project_id) VALUES ('nope', 'p1')",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"queue of no session state", "INSERT INTO agent_message_queues (session_id) VALUES ('g')",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"receipt of no queue", Receipt("m9", "g", "req9"), SQLITE_CONSTRAINT_FOREIGNKEY},
      {"second receipt of one request", Receipt("m9", "s1", "req1"), SQLITE_CONSTRAINT_UNIQUE},
      {"selection without a status",
       "INSERT INTO agent_selections (project_id, id, created_at) VALUES ('p1', 'c9', " + kT + ")",
       SQLITE_CONSTRAINT_NOTNULL},
      {"second selection with one resume token", selection + "'c9', 'pending', " + kT + ", 'tok')",
       SQLITE_CONSTRAINT_UNIQUE},
  };
  testing::ExpectRefused(ctx_, *db_, cases);
  // These are r2 and r3. Two of the refused runs also carried a NULL terminal event, so if either
  // had been stored the count would be above 2.
  EXPECT_EQ(Count("agent_runs", "terminal_event_id IS NULL"), 2);
}

// The reserved tables refer to their workflow through a deferred foreign key: a missing workflow
// is tolerated inside a transaction and checked when it commits. The test first commits a task
// without its workflow, then writes the pair in child-first order, and last tries single rows that
// break a rule.
TEST_F(AgentTablesTest, ReservedTablesCheckTheirWorkflowAtCommit) {
  Seed();
  const std::string task =
      "INSERT INTO agent_tasks (project_id, id, workflow_id, created_at, updated_at) VALUES "
      "('p1', 't1', 'w1', " +
      kT + ", " + kT + ")";
  // The flag tells the two possible failures apart. Both would end with the same foreign key code,
  // but if the insert itself were refused, PLUVO_TRY would leave the callback before the flag is
  // set.
  bool inserted = false;
  // Returning no error asks for a commit, so the error that comes out of Transaction here is the
  // commit's own. SQLite keeps a transaction open when a commit fails on a deferred key, so it has
  // to be rolled back explicitly; the count of zero tasks below shows that nothing was kept and
  // that the connection is usable again.
  Error err = db_->Transaction(ctx_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx_, task).error());
    inserted = true;
    return Error();
  });
  EXPECT_TRUE(inserted) << "the workflow key is checked at commit, not at the insert";
  EXPECT_EQ(sqldb::SQLiteCode(err), SQLITE_CONSTRAINT_FOREIGNKEY) << err.Message();
  EXPECT_EQ(Count("agent_tasks"), 0);

  // Written in any order within one transaction, a workflow and its task are accepted.
  err = db_->Transaction(ctx_, [&](sqldb::Handle& tx) -> Error {
    // This is the same statement that failed before. This time the workflow w1 that it names
    // follows within the transaction, so no key is left unmatched at the commit. The rows also
    // have to stay, because the events further down belong to w1.
    PLUVO_TRY(tx.Exec(ctx_, task).error());
    return tx
        .Exec(ctx_,
              "INSERT INTO agent_workflows (project_id, id, session_id, root_task_id, created_at, "
              "updated_at) VALUES ('p1', 'w1', 's1', 't1', " +
                  kT + ", " + kT + ")")
        .error();
  });
  PLUVO_ASSERT_OK(err);

  // The text ends after the project id; each use supplies the event id, workflow, sequence, type,
  // payload, fingerprint, idempotency key and time.
  const std::string event =
      "INSERT INTO agent_workflow_events (project_id, id, workflow_id, sequence, event_type, "
      "payload_json, payload_fingerprint, idempotency_key, created_at) VALUES ('p1', ";
  PLUVO_ASSERT_OK(Exec(event + "'e1', 'w1', 1, 'x', '{}', 'f', 'k1', " + kT + ")"));
  // Measured against event e1 with sequence 1 and key k1, each event case repeats one thing at a
  // time. Sequence 1 with key k2 can fail on the sequence index alone, sequence 2 with k1 on the
  // key index alone, and sequence 2 with k2 clashes with neither, which leaves the missing
  // workflow w9. The task and invocation cases use the valid workflow w1 in the same way, so the
  // unknown task id is what fails.
  testing::ExpectRefused(
      ctx_, *db_,
      {{"two events with one sequence", event + "'e2', 'w1', 1, 'x', '{}', 'f', 'k2', " + kT + ")",
        SQLITE_CONSTRAINT_UNIQUE},
       {"two events with one idempotency key",
        event + "'e2', 'w1', 2, 'x', '{}', 'f', 'k1', " + kT + ")", SQLITE_CONSTRAINT_UNIQUE},
       {"event of no workflow", event + "'e2', 'w9', 2, 'x', '{}', 'f', 'k2', " + kT + ")",
        SQLITE_CONSTRAINT_FOREIGNKEY},
       {"task under a parent of another workflow",
        "INSERT INTO agent_tasks (project_id, id, workflow_id, parent_task_id, created_at, "
        "updated_at) VALUES ('p1', 't2', 'w1', 'nope', " +
            kT + ", " + kT + ")",
        SQLITE_CONSTRAINT_FOREIGNKEY},
       {"invocation of no task",
        "INSERT INTO agent_invocations (project_id, id, workflow_id, task_id, created_at, "
        "updated_at) VALUES ('p1', 'i1', 'w1', 'nope', " +
            kT + ", " + kT + ")",
        SQLITE_CONSTRAINT_FOREIGNKEY},
       {"workflow of no project",
        "INSERT INTO agent_workflows (project_id, id, session_id, root_task_id, created_at, "
        "updated_at) VALUES ('nope', 'w2', 's1', 't1', " +
            kT + ", " + kT + ")",
        SQLITE_CONSTRAINT_FOREIGNKEY}});
}

// All rows are seeded in one script, then removed from the narrowest parent to the widest: the
// state of one session, project p1, and finally the remaining projects. Counting after each step
// shows what goes along with a parent and what must stay.
TEST_F(AgentTablesTest, DeletingCascades) {
  Seed();
  std::string sql;
  // Spelling out std::pair for the first element gives the list its element type; the other two
  // are plain braces and could not be deduced by themselves.
  for (auto [session, project] : {std::pair{"s1", "p1"}, {"s2", "p2"}, {"g", ""}}) {
    // The pairs hold character pointers, which cannot be joined with +, so they are copied into
    // strings first.
    std::string s = session, p = project;
    // For s1 this gives run "r-s1", a state, a queue and receipt "m-s1", in the order the foreign
    // keys need. The request id "req" is the same for all three sessions, which is allowed because
    // it has to be unique within a session and not across them.
    sql += Run("r-" + s, s, p) +
           ";INSERT INTO agent_session_state (session_id, project_id) VALUES ('" + s + "', '" + p +
           "');INSERT INTO agent_message_queues (session_id, project_id) VALUES ('" + s + "', '" +
           p + "');" + Receipt("m-" + s, s, "req") + ";";
  }
  // Every reserved table gets a row of p1.
  sql +=
      "INSERT INTO agent_workflows (project_id, id, session_id, root_task_id, created_at, "
      "updated_at) VALUES ('p1', 'w1', 's1', 't1', " +
      kT + ", " + kT +
      ");"
      "INSERT INTO agent_tasks (project_id, id, workflow_id, created_at, updated_at) VALUES "
      "('p1', 't1', 'w1', " +
      kT + ", " + kT +
      ");"
      "INSERT INTO agent_tasks (project_id, id, workflow_id, parent_task_id, created_at, "
      "updated_at) VALUES ('p1', 't2', 'w1', 't1', " +
      kT + ", " + kT +
      ");"
      "INSERT INTO agent_invocations (project_id, id, workflow_id, task_id, created_at, "
      "updated_at) VALUES ('p1', 'i1', 'w1', 't1', " +
      kT + ", " + kT +
      ");"
      "INSERT INTO agent_artifacts (project_id, id, workflow_id, created_at, updated_at) "
      "VALUES ('p1', 'a1', 'w1', " +
      kT + ", " + kT +
      ");"
      "INSERT INTO agent_workflow_events (project_id, id, workflow_id, event_type, "
      "payload_json, payload_fingerprint, idempotency_key, created_at) VALUES ('p1', 'e1', "
      "'w1', 'x', '{}', 'f', 'k', " +
      kT +
      ");"
      "INSERT INTO agent_root_proposals (project_id, id, workflow_id, command_id, "
      "command_fingerprint, action, payload_json, origin_root_invocation_id, proposed_at) "
      "VALUES ('p1', 'rp1', 'w1', 'c', 'f', 'a', '{}', 'i1', " +
      kT +
      ");"
      "INSERT INTO agent_root_final_deliveries (project_id, id, session_id, workflow_id, "
      "root_task_id, root_invocation_id, root_run_id, message_event_id, "
      "run_completed_event_id, event_bundle_json, bundle_fingerprint, created_at) VALUES "
      "('p1', 'fd1', 's1', 'w1', 't1', 'i1', 'r-s1', 'me', 'rc', '[]', 'f', " +
      kT +
      ");"
      "INSERT INTO agent_workflow_handoffs (project_id, id, session_id, "
      "predecessor_workflow_id, successor_workflow_id, replace_command_id, "
      "replace_command_fingerprint, predecessor_final_delivery_id, successor_root_task_id, "
      "successor_invocation_id, successor_run_id, created_at) VALUES ('p1', 'h1', 's1', 'w1', "
      "'w2', 'c', 'f', 'fd1', 't9', 'i9', 'r9', " +
      kT +
      ");"
      "INSERT INTO agent_queued_inputs (project_id, id, session_id, user_message_event_id, "
      "user_display_event_json, display_fingerprint, accepted_at) VALUES ('p1', 'q1', 's1', "
      "'ue', '{}', 'f', " +
      kT + ");";
  // Passing this line also shows which references are loose. The handoff names w2, t9, i9 and r9
  // as its successor, and none of these has a row, yet it is accepted. A key added to one of those
  // columns would make the seeding fail here.
  PLUVO_ASSERT_OK(Exec(sql)) << "seeding";

  // A session's state takes its queue and every receipt in it.
  PLUVO_ASSERT_OK(Exec("DELETE FROM agent_session_state WHERE session_id = 's2'"));
  // The delete named the state row alone. The queue refers to the state and the receipts refer to
  // the queue, so the receipt count below is reached through two cascades in a row. Session s2
  // itself is untouched and still counts at the end of the test.
  EXPECT_EQ(Count("agent_message_queues", "session_id = 's2'"), 0);
  EXPECT_EQ(Count("agent_pending_messages", "session_id = 's2'"), 0);

  // A project takes its sessions with their state, control rows and runs, and every row
  // of the reserved tables; the global session stays.
  PLUVO_ASSERT_OK(Exec("DELETE FROM projects WHERE id = 'p1'"));
  // Both counts are needed for each table. Zero rows for s1 proves that the cascade reached the
  // table, and one row for g proves that it did not sweep up rows whose project_id is empty.
  for (const char* table : {"agent_sessions", "agent_session_state", "agent_session_control",
                            "agent_runs", "agent_message_queues", "agent_pending_messages"}) {
    EXPECT_EQ(Count(table, "session_id = 's1'"), 0) << table;
    EXPECT_EQ(Count(table, "session_id = 'g'"), 1) << table;
  }
  // The whole table is counted, without a filter, since each reserved row seeded above belongs to
  // p1.
  for (const std::string& table : kReservedTables) EXPECT_EQ(Count(table), 0) << table;
  // This removes p2 and with it s2, which had lost its state but not its session row. Of the two
  // sessions left before this statement, s2 and g, one remains.
  PLUVO_ASSERT_OK(Exec("DELETE FROM projects"));
  EXPECT_EQ(Count("agent_sessions"), 1) << "the global session belongs to no project";
}

}  // namespace
}  // namespace pluvo::repository
