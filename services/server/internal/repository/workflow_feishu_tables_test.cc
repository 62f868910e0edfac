// The workflow tables (canvases, their links to generation tasks, flow runs and flow
// snapshots) and the Feishu bridge tables of the workspace schema, created into a real
// SQLite file by the schema creation and checked against what they promise.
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

// A digest of the one length the schema takes: the cases below show 63 and 65 characters refused.
// It is filler and is not computed from any definition.
const std::string kDigest(64, 'a');

// Rows are written as plain SQL, so it is the schema's own constraints and triggers that answer,
// not a repository in front of them. The helpers paste their arguments between single quotes, so
// an argument must not contain one.
class WorkflowFeishuTablesTest : public testing::SchemaDBTest {
 protected:
  WorkflowFeishuTablesTest() : SchemaDBTest("app.db", "workspace") {}

  // The default digest and revision are valid, so a case spells out just the part it breaks.
  // Columns left out, such as status, take their defaults. The inputs are fixed at {"a":1}, a
  // value the freezing test writes again and later looks for.
  static std::string FlowRun(const std::string& id, const std::string& definition,
                             const std::string& digest = kDigest, int revision = 1) {
    return "INSERT INTO workflow_flow_runs (revision, definition_json, definition_digest, id, "
           "project_id, pack_id, flow_slug, inputs_json, created_at, updated_at) VALUES (" +
           std::to_string(revision) + ", '" + definition + "', '" + digest + "', '" + id +
           "', 'p1', 'pk', 'flow', '{\"a\":1}', " + kT + ", " + kT + ")";
  }
  // Names no columns, so the values must stand in the table's own order: id, pack, flow,
  // definition, digest, creation time.
  static std::string Snapshot(const std::string& id, const std::string& definition,
                              const std::string& digest = kDigest) {
    return "INSERT INTO workflow_flow_snapshots VALUES ('" + id + "', 'pk', 'flow', '" +
           definition + "', '" + digest + "', " + kT + ")";
  }

  // Project p1 with a canvas d1 and a generation task t1.
  void Seed() {
    // The project comes first in the batch because the canvas refers to it by foreign key, and a
    // canvas of an unknown project is refused.
    PLUVO_ASSERT_OK(Exec(
        "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) VALUES ('p1', "
        "'P', 'p1', " +
        kT + ", " + kT +
        ");"
        "INSERT INTO workflow_documents (id, project_id, created_at, updated_at) VALUES ('d1', "
        "'p1', " +
        kT + ", " + kT +
        ");"
        "INSERT INTO generation_tasks (id, project_id, kind, route_id, family_id, version_id, "
        "provider, model, prompt, params_json, status, message, created_at, updated_at) VALUES "
        "('t1', 'p1', 'image', 'r', 'f', 'v', 'p', 'm', 'x', '{}', 'queued', '', " +
        kT + ", " + kT + ")"))
        << "seeding";
  }
};

TEST_F(WorkflowFeishuTablesTest, ColumnsKeysAndIndexes) {
  // Each entry reads name, type, whether NULL is forbidden, and default. A "~" means no default,
  // while nothing after the last colon means the empty string. So runtime:text:0:~ may be NULL,
  // and scope_id:text:1: may not, but is empty when left out.
  const std::map<std::string, std::vector<std::string>> columns = {
      {"workflow_documents",
       {"id:text:1:~", "project_id:text:1:~", "scope_type:text:1:project",
        "scope_id:text:1:", "name:text:1:", "graph_json:text:1:", "revision:integer:1:1",
        "created_at:datetime:1:~", "updated_at:datetime:1:~"}},
      {"workflow_task_links",
       {"id:text:1:~", "document_id:text:1:~", "node_id:text:1:~", "task_id:text:1:~",
        "round:integer:1:1", "created_at:datetime:1:~"}},
      {"workflow_flow_runs",
       {"revision:integer:1:1", "definition_json:text:1:~", "definition_digest:text:1:~",
        "id:text:1:~", "project_id:text:1:~", "pack_id:text:1:~", "flow_slug:text:1:~",
        "status:text:1:running", "inputs_json:text:1:", "state_json:text:1:",
        "settings_json:text:1:", "document_id:text:1:", "section_id:text:1:",
        "resource_type:text:1:", "capability_id:text:1:", "asset_title:text:1:", "error:text:1:",
        "created_at:datetime:1:~", "updated_at:datetime:1:~"}},
      {"workflow_flow_snapshots",
       {"id:text:1:~", "pack_id:text:1:~", "flow_slug:text:1:~", "definition_json:text:1:~",
        "definition_digest:text:1:~", "created_at:datetime:1:~"}},
      {"feishu_bindings",
       {"project_id:text:1:~", "account_id:text:1:~", "chat_id:text:1:~", "chat_name:text:1:~",
        "tenant_key:text:1:", "revision:integer:1:~", "status:text:1:~", "allowed_users:text:1:~",
        "runtime:text:0:~", "updated_at:datetime:1:~"}},
      {"feishu_conversations",
       {"session_id:text:1:~", "route_key:text:1:~", "account_id:text:1:~", "tenant_key:text:1:~",
        "chat_id:text:1:~", "sender_open_id:text:1:~", "project_id:text:1:~",
        "binding_revision:integer:1:~", "current:numeric:1:~", "last_event_sequence:integer:1:0",
        "created_at:datetime:1:~"}},
      {"feishu_inbox",
       {"id:text:1:~", "account_id:text:1:~", "tenant_key:text:1:~", "message_id:text:1:~",
        "session_id:text:1:~", "run_id:text:1:~", "sender_open_id:text:1:~", "payload:text:1:~",
        "state:text:1:~", "created_at:datetime:1:~", "updated_at:datetime:1:~"}},
      {"feishu_deliveries",
       {"id:text:1:~", "queue_order:integer:1:~", "account_id:text:1:~", "session_id:text:1:~",
        "run_id:text:1:~", "chat_id:text:1:~", "project_id:text:1:~",
        "binding_revision:integer:1:~", "kind:text:1:~", "body:text:1:~", "state:text:1:~",
        "remote_message_id:text:1:~", "attempts:integer:1:0", "retry_at:datetime:1:~",
        "created_at:datetime:1:~"}},
      {"feishu_actions",
       {"token_hash:text:1:~", "delivery_id:text:1:~", "account_id:text:1:~", "tenant_key:text:1:~",
        "chat_id:text:1:~", "sender_open_id:text:1:~", "project_id:text:1:~",
        "binding_revision:integer:1:~", "session_id:text:1:~", "run_id:text:1:~", "kind:text:1:~",
        "request_id:text:1:~", "action_id:text:1:~", "input_values:blob:0:~",
        "expires_at:datetime:1:~", "state:text:1:~"}},
  };
  // The whole list is compared, so an added, missing or moved column fails. Order matters here
  // too: several inserts below name no columns and rely on it. A mismatch does not stop the loop,
  // so one run reports every table that differs.
  for (const auto& [table, want] : columns) {
    EXPECT_EQ(testing::Columns(ctx_, *db_, table), want) << table;
  }
  // A binding is keyed by its project, so a project has one binding at most. An action is keyed by
  // its token hash and has no id of its own.
  const std::map<std::string, std::string> keys = {
      {"workflow_documents", "id"},
      {"workflow_task_links", "id"},
      {"workflow_flow_runs", "id"},
      {"workflow_flow_snapshots", "id"},
      {"feishu_bindings", "project_id"},
      {"feishu_conversations", "session_id"},
      {"feishu_inbox", "id"},
      {"feishu_deliveries", "id"},
      {"feishu_actions", "token_hash"},
  };
  for (const auto& [table, want] : keys) {
    EXPECT_EQ(testing::PrimaryKey(ctx_, *db_, table), want) << table;
  }
  // Key columns are joined by commas, with "-" before a descending one, followed by "unique" and
  // "partial" where they apply. A partial index covers just the rows its condition selects. That
  // is how one chat can have several bindings of which one is active, as the last test shows.
  const std::map<std::string, std::string> indexes = {
      {"workflow_documents_scope_idx", "project_id,scope_type,scope_id"},
      {"workflow_task_links_document_node_idx", "document_id,node_id"},
      {"workflow_task_links_document_node_task_idx", "document_id,node_id,task_id unique"},
      {"workflow_task_links_task_idx", "task_id"},
      {"workflow_flow_runs_owner_history",
       "project_id,document_id,section_id,pack_id,flow_slug,-created_at,-id"},
      {"workflow_flow_runs_owner_idx", "project_id,document_id,section_id,pack_id,flow_slug"},
      {"workflow_flow_runs_scope_idx", "project_id,pack_id,flow_slug"},
      {"feishu_bindings_chat_uidx", "account_id,chat_id unique partial"},
      {"feishu_conversations_route_uidx", "route_key unique partial"},
      {"feishu_inbox_message_uidx", "account_id,tenant_key,message_id unique"},
      {"feishu_inbox_run_idx", "run_id"},
      {"feishu_inbox_state_idx", "state,created_at"},
      {"feishu_deliveries_chat_order_idx", "account_id,chat_id,state,queue_order"},
      {"feishu_deliveries_order_uidx", "queue_order unique"},
      {"feishu_deliveries_state_idx", "state,retry_at"},
      {"feishu_actions_delivery_idx", "delivery_id,state"},
  };
  for (const auto& [index, want] : indexes) {
    EXPECT_EQ(testing::IndexShape(ctx_, *db_, index), want) << index;
  }
}

// Goes through a definition's life in order: what may be inserted, what may still be changed
// afterwards, and what is left once the project is deleted. The later steps use the rows run1 and
// snap1 stored at the start.
TEST_F(WorkflowFeishuTablesTest, FlowDefinitionsAreCheckedAndFrozen) {
  Seed();
  const std::string v1 = R"({"schemaVersion":1,"nodes":[]})";
  const std::string v2 = R"({"schemaVersion":2,"nodes":[]})";
  PLUVO_ASSERT_OK(Exec(FlowRun("run1", v1)));
  PLUVO_ASSERT_OK(Exec(FlowRun("run2", v2)));
  PLUVO_ASSERT_OK(Exec(Snapshot("snap1", v2)));
  // The ids run9 and snap9 are free, so a refusal cannot come from a duplicate key, and the
  // expected code tells a check from a foreign key. The run without a project is written out in
  // full because FlowRun always uses p1.
  const std::vector<Refusal> cases = {
      {"run definition of schema version 3", FlowRun("run9", R"({"schemaVersion":3})"),
       SQLITE_CONSTRAINT_CHECK},
      {"run definition without a schema version", FlowRun("run9", R"({"nodes":[]})"),
       SQLITE_CONSTRAINT_CHECK},
      {"run definition of a text schema version", FlowRun("run9", R"({"schemaVersion":"1"})"),
       SQLITE_CONSTRAINT_CHECK},
      {"run definition not JSON", FlowRun("run9", "{"), SQLITE_CONSTRAINT_CHECK},
      {"run digest of 63 characters", FlowRun("run9", v1, std::string(63, 'a')),
       SQLITE_CONSTRAINT_CHECK},
      {"run revision zero", FlowRun("run9", v1, kDigest, 0), SQLITE_CONSTRAINT_CHECK},
      {"run of no project",
       "INSERT INTO workflow_flow_runs (definition_json, definition_digest, id, project_id, "
       "pack_id, flow_slug, created_at, updated_at) VALUES ('" +
           v1 + "', '" + kDigest + "', 'run9', 'nope', 'pk', 'flow', " + kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"snapshot of schema version 3", Snapshot("snap9", R"({"schemaVersion":3})"),
       SQLITE_CONSTRAINT_CHECK},
      {"snapshot not JSON", Snapshot("snap9", "[1"), SQLITE_CONSTRAINT_CHECK},
      {"snapshot digest of 65 characters", Snapshot("snap9", v1, std::string(65, 'a')),
       SQLITE_CONSTRAINT_CHECK},
  };
  testing::ExpectRefused(ctx_, *db_, cases);

  // A run's state stays writable; what it was started with does not.
  PLUVO_EXPECT_OK(
      Exec("UPDATE workflow_flow_runs SET status = 'completed', state_json = '{}', error = 'x', "
           "revision = 2 WHERE id = 'run1'"));
  PLUVO_EXPECT_OK(Exec("UPDATE workflow_flow_runs SET inputs_json = '{\"a\":1}' WHERE id = 'run1'"))
      << "writing the same inputs again is no change";
  const std::string immutable = "flow run definition and inputs are immutable";
  std::vector<Refusal> frozen;
  // run1 was started with schema version 1, so the new definition names a version the schema
  // accepts and differs from the stored one: the trigger has to stop it, not the check on the
  // version.
  for (const char* assignment :
       {"inputs_json = '{}'", "settings_json = '{}'", "pack_id = 'other'", "flow_slug = 'other'",
        "definition_digest = 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb'",
        "definition_json = '{\"schemaVersion\":2}'"}) {
    // The assignment doubles as the label, so a failure names the column. The std::string around
    // the first literal is needed because a literal and a char pointer cannot be added.
    frozen.push_back(
        {assignment,
         std::string("UPDATE workflow_flow_runs SET ") + assignment + " WHERE id = 'run1'",
         SQLITE_CONSTRAINT_TRIGGER, immutable});
  }
  // The target project has to exist; with an unknown one, moving the run could be refused by the
  // foreign key and would say nothing about the trigger.
  PLUVO_ASSERT_OK(Exec(
      "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) VALUES ('p2', 'P', "
      "'p2', " +
      kT + ", " + kT + ")"));
  frozen.push_back({"moving a run",
                    "UPDATE workflow_flow_runs SET project_id = 'p2' WHERE id = 'run1'",
                    SQLITE_CONSTRAINT_TRIGGER, immutable});
  // Even an update that changes nothing touches a snapshot.
  frozen.push_back({"same snapshot again", "UPDATE workflow_flow_snapshots SET pack_id = pack_id",
                    SQLITE_CONSTRAINT_TRIGGER, "flow snapshot is immutable"});
  frozen.push_back(
      {"snapshot's digest",
       "UPDATE workflow_flow_snapshots SET definition_digest = '" + std::string(64, 'b') + "'",
       SQLITE_CONSTRAINT_TRIGGER, "flow snapshot is immutable"});
  testing::ExpectRefused(ctx_, *db_, frozen);
  // The allowed update must have lasted and the refused ones must have left the inputs as they
  // were.
  EXPECT_EQ(Count("workflow_flow_runs",
                  "id = 'run1' AND status = 'completed' AND "
                  "inputs_json = '{\"a\":1}'"),
            1);

  // Snapshots outlive the project; runs go with it.
  PLUVO_ASSERT_OK(Exec("DELETE FROM projects WHERE id = 'p1'"));
  EXPECT_EQ(Count("workflow_flow_runs"), 0);
  // A snapshot has no project column, so deleting a project has nothing to carry over to it.
  EXPECT_EQ(Count("workflow_flow_snapshots"), 1);
}

// A link has two parents, a canvas and a task. Each is deleted in turn, with a live link in place,
// to show that either one takes the link along.
TEST_F(WorkflowFeishuTablesTest, CanvasLinksGoWithTheirTaskOrCanvas) {
  Seed();
  const std::string link =
      "INSERT INTO workflow_task_links (id, document_id, node_id, task_id, created_at) VALUES (";
  PLUVO_ASSERT_OK(Exec(link + "'l1', 'd1', 'n1', 't1', " + kT + ")"));
  // The first case has a new id, so only the unique index over canvas, node and task can refuse
  // it. The others each name one parent that does not exist. They can share the id l2 because a
  // refused insert stores nothing, and the accepted insert below then takes it.
  testing::ExpectRefused(
      ctx_, *db_,
      {{"the same task twice on one node", link + "'l2', 'd1', 'n1', 't1', " + kT + ")",
        SQLITE_CONSTRAINT_UNIQUE},
       {"link to no task", link + "'l2', 'd1', 'n1', 'nope', " + kT + ")",
        SQLITE_CONSTRAINT_FOREIGNKEY},
       {"link on no canvas", link + "'l2', 'nope', 'n1', 't1', " + kT + ")",
        SQLITE_CONSTRAINT_FOREIGNKEY},
       {"canvas of no project",
        "INSERT INTO workflow_documents (id, project_id, created_at, updated_at) VALUES ('d2', "
        "'nope', " +
            kT + ", " + kT + ")",
        SQLITE_CONSTRAINT_FOREIGNKEY}});
  // The same task on another node is a different link. Deleting the task must now remove two
  // links, l1 and l2.
  PLUVO_ASSERT_OK(Exec(link + "'l2', 'd1', 'n2', 't1', " + kT + ")"));
  PLUVO_ASSERT_OK(Exec("DELETE FROM generation_tasks WHERE id = 't1'"));
  EXPECT_EQ(Count("workflow_task_links"), 0);

  // t1 is gone, so the second half needs a new task. This one names no project, which the table
  // allows.
  PLUVO_ASSERT_OK(
      Exec("INSERT INTO generation_tasks (id, kind, route_id, family_id, version_id, provider, "
           "model, prompt, params_json, status, message, created_at, updated_at) VALUES ('t2', "
           "'image', 'r', 'f', 'v', 'p', 'm', 'x', '{}', 'queued', '', " +
           kT + ", " + kT + ")"));
  PLUVO_ASSERT_OK(Exec(link + "'l3', 'd1', 'n1', 't2', " + kT + ")"));
  PLUVO_ASSERT_OK(Exec("DELETE FROM workflow_documents WHERE id = 'd1'"));
  EXPECT_EQ(Count("workflow_task_links"), 0);
  // Deletion passes from the canvas to its links and stops there: the linked task t2 stays.
  EXPECT_EQ(Count("generation_tasks"), 1);
}

// Each helper fixes all the columns its cases do not vary, so two rows from the same helper
// collide exactly where a unique index is to be tested.
TEST_F(WorkflowFeishuTablesTest, FeishuRowsAreChecked) {
  // Account and chat are the same in every binding. Rows for different projects can therefore
  // stand side by side until two of them are active.
  auto binding = [](const std::string& project, const std::string& status,
                    const std::string& allowed = "[\"u1\"]", int revision = 1) {
    return "INSERT INTO feishu_bindings (project_id, account_id, chat_id, chat_name, revision, "
           "status, allowed_users, updated_at) VALUES ('" +
           project + "', 'bot', 'chat1', 'Chat', " + std::to_string(revision) + ", '" + status +
           "', '" + allowed + "', " + kT + ")";
  };
  // All conversations share route1, so they compete for its single current place; any number of
  // them may be past ones with current = 0.
  auto conversation = [](const std::string& session, int current) {
    return "INSERT INTO feishu_conversations (session_id, route_key, account_id, tenant_key, "
           "chat_id, sender_open_id, project_id, binding_revision, current, created_at) VALUES "
           "('" +
           session + "', 'route1', 'bot', 't', 'chat1', 'ou', 'p1', 1, " + std::to_string(current) +
           ", " + kT + ")";
  };
  // Account, tenant and message id are fixed, so a second row from this helper always repeats the
  // first message, whatever its own id. Like the snapshot insert, it depends on the column order.
  auto inbox = [](const std::string& id, const std::string& payload, const std::string& state) {
    return "INSERT INTO feishu_inbox VALUES ('" + id + "', 'bot', 't', 'msg1', 's', 'r', 'ou', '" +
           payload + "', '" + state + "', " + kT + ", " + kT + ")";
  };
  // The number is the position in the queue, which must be at least 1 and unique. The attempts
  // column is left out and starts at 0.
  auto delivery = [](const std::string& id, int order, const std::string& state) {
    return "INSERT INTO feishu_deliveries (id, queue_order, account_id, session_id, run_id, "
           "chat_id, project_id, binding_revision, kind, body, state, remote_message_id, "
           "retry_at, created_at) VALUES ('" +
           id + "', " + std::to_string(order) +
           ", 'bot', 's', 'r', 'chat1', 'p1', 1, 'text', "
           "'hi', '" +
           state + "', '', " + kT + ", " + kT + ")";
  };
  // The input values are a blob column, hence the blob literal. Several actions may belong to the
  // one delivery dl1, since the index on it is not unique.
  auto action = [](const std::string& token, const std::string& state) {
    return "INSERT INTO feishu_actions VALUES ('" + token +
           "', 'dl1', 'bot', 't', 'chat1', 'ou', 'p1', 1, 's', 'r', 'approve', 'req', 'act', "
           "x'7b7d', " +
           kT + ", '" + state + "')";
  };
  // No foreign keys: the bridge's rows name projects and sessions that need not exist.
  PLUVO_ASSERT_OK(Exec(binding("p1", "active")));
  // Two disabled bindings join the active one on the same chat without conflict, because the
  // unique index leaves disabled rows out.
  PLUVO_ASSERT_OK(Exec(binding("p2", "disabled")));
  PLUVO_ASSERT_OK(Exec(binding("p3", "disabled")));
  PLUVO_ASSERT_OK(Exec(conversation("s1", 1)));
  PLUVO_ASSERT_OK(Exec(conversation("s0", 0)));
  PLUVO_ASSERT_OK(Exec(inbox("i1", "{\"text\":\"hi\"}", "pending")));
  PLUVO_ASSERT_OK(Exec(delivery("dl1", 1, "pending")));
  PLUVO_ASSERT_OK(Exec(action("h1", "pending")));

  // Project p4 has no binding yet, so its primary key cannot cause the refusals. The inbox rows
  // with a bad payload or state repeat msg1 as well, yet the check is what they report: SQLite
  // evaluates CHECK constraints before it looks for duplicates.
  const std::vector<Refusal> cases = {
      {"second active binding of one chat", binding("p4", "active"), SQLITE_CONSTRAINT_UNIQUE},
      {"binding of another status", binding("p4", "paused"), SQLITE_CONSTRAINT_CHECK},
      {"allowed users not JSON", binding("p4", "disabled", "[u1"), SQLITE_CONSTRAINT_CHECK},
      {"binding revision zero", binding("p4", "disabled", "[]", 0), SQLITE_CONSTRAINT_CHECK},
      {"second current conversation of a route", conversation("s2", 1), SQLITE_CONSTRAINT_UNIQUE},
      {"one message recorded twice", inbox("i2", "{}", "pending"), SQLITE_CONSTRAINT_UNIQUE},
      {"inbox payload not JSON", inbox("i2", "{", "pending"), SQLITE_CONSTRAINT_CHECK},
      {"inbox state queued", inbox("i2", "{}", "queued"), SQLITE_CONSTRAINT_CHECK},
      {"two deliveries in one queue position", delivery("dl2", 1, "pending"),
       SQLITE_CONSTRAINT_UNIQUE},
      {"delivery queue order zero", delivery("dl2", 0, "pending"), SQLITE_CONSTRAINT_CHECK},
      {"delivery state queued", delivery("dl2", 2, "queued"), SQLITE_CONSTRAINT_CHECK},
      {"action state done", action("h2", "done"), SQLITE_CONSTRAINT_CHECK},
  };
  testing::ExpectRefused(ctx_, *db_, cases);

  // Retiring the current conversation first lets the new one in.
  PLUVO_ASSERT_OK(Exec("UPDATE feishu_conversations SET current = 0 WHERE session_id = 's1'"));
  // The very insert that was refused above; only the retired row has changed in between.
  PLUVO_EXPECT_OK(Exec(conversation("s2", 1)));
  // The same message for another tenant of the bot is another message.
  PLUVO_EXPECT_OK(
      Exec("INSERT INTO feishu_inbox VALUES ('i3', 'bot', 't2', 'msg1', 's', 'r', 'ou', '{}', "
           "'pending', " +
           kT + ", " + kT + ")"));
  // Once its binding is disabled, the chat may be bound to another project.
  PLUVO_ASSERT_OK(Exec("UPDATE feishu_bindings SET status = 'disabled' WHERE project_id = 'p1'"));
  // Earlier tries for p4 were refused and left no row, so the project is still free. p1 keeps its
  // binding, now disabled, and the chat has one active binding again.
  PLUVO_EXPECT_OK(Exec(binding("p4", "active")));
}

}  // namespace
}  // namespace pluvo::repository
