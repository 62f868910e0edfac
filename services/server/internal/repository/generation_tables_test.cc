// The generation tables of the workspace schema (tasks, slots, references, attempts,
// conversations, notifications, the catalog journal, selections, lists, project
// preferences, provider sessions, plug-in executions and the cost tables), created into
// a real SQLite file by the schema creation and checked against what they promise.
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

// Fixture for the table tests. Its base supplies ctx_, db_, Exec and Count; this class adds the
// seed rows and two builders that return SQL text without running it, so a test can run a
// statement, chain it into a batch, or hand it over as one that must be refused. GoogleTest builds
// a new fixture object for each test, so a test that needs the seed rows calls Seed itself.
class GenerationTablesTest : public testing::SchemaDBTest {
 protected:
  GenerationTablesTest() : SchemaDBTest("app.db", "workspace") {}

  // Projects p1 and p2, library assets a1 and a2, the workspace conversation cw and the
  // conversation cp1 of project p1.
  void Seed() {
    // Projects come first in the batch because cp1 points at p1 through a foreign key, and a
    // conversation of an unknown project is refused.
    std::string sql = testing::InsertProjects({"p1", "p2"});
    // Two assets are needed so that DeletingCascades can delete a1 and still find rows that show
    // a2. kT is pasted in without quotes around it, so it has to be a complete SQL literal by
    // itself.
    for (const char* a : {"a1", "a2"}) {
      sql += std::string(
                 "INSERT INTO library_assets (id, kind, filename, mime_type, size_bytes, "
                 "created_at, updated_at) VALUES ('") +
             a + "', 'image', 'x.png', 'image/png', 1, " + kT + ", " + kT + ");";
    }
    // The builders return a statement with no closing semicolon, so a caller that joins several
    // into one batch adds it, as here. The other arguments carry their own SQL quotes, which lets
    // the workspace conversation pass a real NULL as its project.
    sql += Conversation("cw", "'workspace'", "NULL", "'studio'") + ";" +
           Conversation("cp1", "'project'", "'p1'", "'studio'") + ";";
    PLUVO_ASSERT_OK(Exec(sql)) << "seeding";
  }

  // Builds the insert of one conversation. The id is a bare word that gets its quotes here, while
  // scope_kind, project and context are pasted as they are and must already be SQL literals:
  // "'p1'" gives the text p1 and "NULL" gives no project. Passing p1 without inner quotes would be
  // read as a column name.
  static std::string Conversation(const std::string& id, const std::string& scope_kind,
                                  const std::string& project, const std::string& context) {
    // scope_id is left out on purpose: it is a generated column, and SQLite refuses an insert that
    // names one. owner_account_id is left to its empty default.
    return "INSERT INTO generation_conversations (id, scope_kind, project_id, context, kind, "
           "title, created_at, updated_at) VALUES ('" +
           id + "', " + scope_kind + ", " + project + ", " + context + ", 'image', 'T', " + kT +
           ", " + kT + ")";
  }

  // Builds the insert of one queued image task. As in Conversation, the id is quoted here, and
  // conversation and project must come as SQL literals, so that "NULL" makes a task without a
  // conversation or without a project.
  static std::string Task(const std::string& id, const std::string& conversation,
                          const std::string& project) {
    // The insert names the required columns that have no default, plus the two links under test.
    // The rest fall back to their defaults, such as batch_index 0 and source_refs_json '[]', so a
    // new required column without a default would break this builder and the tests that use it.
    return "INSERT INTO generation_tasks (id, conversation_id, project_id, kind, route_id, "
           "family_id, version_id, provider, model, prompt, params_json, status, message, "
           "created_at, updated_at) VALUES ('" +
           id + "', " + conversation + ", " + project +
           ", 'image', 'r', 'f', 'v', 'prov', 'm', 'a cat', '{}', 'queued', '', " + kT + ", " + kT +
           ")";
  }
};

// Compares the created schema with three tables of expectations: columns, primary keys and
// indexes. The loops run over the expected entries, so a new table, key or index is covered once
// it is added here.
TEST_F(GenerationTablesTest, ColumnsKeysAndIndexes) {
  // An entry reads name:type:not null:default. A "~" stands for no default, while nothing after
  // the last colon stands for an empty text default: "text:text:1:" is a required text column that
  // starts empty, and "kind:text:1:~" must be given by the insert. A fifth part marks a generated
  // column. The 1 on id columns matters, since an ordinary SQLite table lets a text primary key
  // hold NULL unless the column is declared NOT NULL.
  const std::map<std::string, std::vector<std::string>> columns = {
      {"generation_tasks",
       {"execution_id:text:1:",
        "id:text:1:~",
        "batch_id:text:1:",
        "batch_item_id:text:1:",
        "batch_index:integer:1:0",
        "provider_task_id:text:1:",
        "conversation_id:text:0:~",
        "project_id:text:0:~",
        "document_id:text:0:~",
        "section_id:text:0:~",
        "source_section_version_id:text:0:~",
        "capability_id:text:0:~",
        "resource_type:text:0:~",
        "skip_default_selection:numeric:1:false",
        "kind:text:1:~",
        "route_id:text:1:~",
        "family_id:text:1:~",
        "version_id:text:1:~",
        "provider:text:1:~",
        "model:text:1:~",
        "prompt:text:1:~",
        "source_refs_json:text:1:[]",
        "params_json:text:1:~",
        "status:text:1:~",
        "message:text:1:~",
        "text:text:1:",
        "input_tokens:integer:1:0",
        "output_tokens:integer:1:0",
        "total_tokens:integer:1:0",
        "reasoning_tokens:integer:1:0",
        "cached_tokens:integer:1:0",
        "error:text:1:",
        "error_code:text:1:",
        "error_type:text:1:",
        "retryable:numeric:1:false",
        "created_at:datetime:1:~",
        "updated_at:datetime:1:~",
        "owner_account_id:text:1:"}},
      {"generation_task_assets",
       {"task_id:text:1:~", "slot_index:integer:1:~", "asset_id:text:1:~",
        "selected:numeric:1:false", "created_at:datetime:1:~", "updated_at:datetime:1:~"}},
      {"generation_task_references",
       {"task_id:text:1:~", "ref_index:integer:1:~", "asset_id:text:0:~", "url:text:0:~",
        "created_at:datetime:1:~"}},
      {"generation_task_deleted_slots",
       {"task_id:text:1:~", "slot_index:integer:1:~", "created_at:datetime:1:~",
        "updated_at:datetime:1:~"}},
      {"generation_task_attempts",
       {"id:text:1:~", "task_id:text:1:~", "action:text:1:~", "status:text:1:~",
        "message:text:1:", "error:text:1:", "created_at:datetime:1:~"}},
      {"generation_conversations",
       {"id:text:1:~", "scope_kind:text:1:workspace", "project_id:text:0:~",
        "context:text:1:studio", "scope_id:text:0:~:generated", "kind:text:1:~", "title:text:1:~",
        "created_at:datetime:1:~", "updated_at:datetime:1:~", "owner_account_id:text:1:"}},
      {"generation_notifications",
       {"id:text:1:~", "task_id:text:1:~", "task_kind:text:1:", "task_status:text:1:pending",
        "project_id:text:0:~", "title:text:1:", "description:text:1:", "asset_count:integer:1:0",
        "target_json:text:1:~", "read_at:datetime:0:~", "created_at:datetime:1:~",
        "updated_at:datetime:1:~", "owner_account_id:text:1:"}},
      {"project_selected_assets",
       {"id:text:1:~", "project_id:text:1:~", "resource_type:text:1:~", "resource_id:text:0:~",
        "resource_title:text:0:~", "label:text:0:~", "asset_id:text:1:~", "source_type:text:0:~",
        "source_task_id:text:0:~", "source_slot_index:integer:1:~", "source_document_id:text:0:~",
        "source_section_version_id:text:0:~", "sort_order:integer:1:0", "deleted_at:datetime:0:~",
        "created_at:datetime:1:~", "updated_at:datetime:1:~"}},
      {"generation_list_assets",
       {"project_id:text:1:~", "scope_id:text:1:~", "kind:text:1:~", "asset_id:text:1:~",
        "document_id:text:1:", "section_id:text:1:", "created_at:datetime:1:~"}},
      {"generation_provider_sessions",
       {"project_id:text:1:~", "provider:text:1:~", "account_key:text:1:~",
        "remote_session_id:text:1:~", "remote_session_name:text:1:~", "created_at:datetime:1:~",
        "updated_at:datetime:1:~"}},
      {"generation_plugin_executions",
       {"id:text:1:~", "revision:integer:1:~", "status:text:1:~", "queue_order:integer:1:~",
        "provider:text:1:~", "plugin_id:text:1:~", "target_id:text:1:~",
        "needs_recovery:integer:1:~", "busy:integer:1:~", "payload:text:1:~"}},
      {"generation_plugin_execution_payloads",
       {"id:text:1:~", "digest:text:1:~", "result_json:text:1:~", "pending_json:text:1:~"}},
      {"generation_catalog_mutation_rows",
       {"id:text:1:~", "project_id:text:0:~", "payload:text:0:~", "created_at:datetime:0:~"}},
      {"project_generation_preferences",
       {"project_id:text:1:~", "context:text:1:~", "media_kind:text:1:~",
        "family_ids_json:text:1:{}", "route_ids_json:text:1:{}", "version_ids_json:text:1:{}",
        "route_params_json:text:1:{}", "style_preset_id:text:1:", "created_at:datetime:1:~",
        "updated_at:datetime:1:~"}},
      {"generation_cost_executions",
       {"id:text:1:~", "task_id:text:1:~", "execution_number:integer:1:~", "route_id:text:1:~",
        "subject_hash:text:1:~", "endpoint_id:text:1:~", "quote_json:text:1:~",
        "created_at:text:1:~"}},
      {"generation_cost_operations",
       {"client_request_key:text:1:~", "execution_id:text:1:~", "call_index:integer:1:~",
        "request_count:integer:1:~", "operation_json:text:1:~", "revision:integer:1:~",
        "next_check_at:text:1:~", "created_at:text:1:~", "updated_at:text:1:~"}},
  };
  // The expectations do not stop at the first mismatch, so one run reports the differing tables by
  // name.
  for (const auto& [table, want] : columns) {
    // The lists are compared as vectors, so the order of columns counts as well. Inserts that give
    // values without naming columns, such as those into generation_cost_executions below, depend
    // on that order.
    EXPECT_EQ(testing::Columns(ctx_, *db_, table), want) << table;
  }

  // Key columns are joined in key order. The composite keys carry rules: "task_id,slot_index"
  // gives a slot of a task one asset but lets the same asset fill several slots, while
  // "project_id,scope_id,kind,asset_id" lists an asset once per project, scope and kind.
  const std::map<std::string, std::string> keys = {
      {"generation_tasks", "id"},
      {"generation_task_assets", "task_id,slot_index"},
      {"generation_task_references", "task_id,ref_index"},
      {"generation_task_deleted_slots", "task_id,slot_index"},
      {"generation_task_attempts", "id"},
      {"generation_conversations", "id"},
      {"generation_notifications", "id"},
      {"generation_catalog_mutation_rows", "id"},
      {"project_selected_assets", "id"},
      {"generation_list_assets", "project_id,scope_id,kind,asset_id"},
      {"project_generation_preferences", "project_id,context,media_kind"},
      {"generation_provider_sessions", "project_id,provider,account_key"},
      {"generation_plugin_executions", "id"},
      {"generation_plugin_execution_payloads", "id"},
      {"generation_cost_executions", "id"},
      {"generation_cost_operations", "client_request_key"},
  };
  // Checked apart from the columns because a column entry says nothing about membership in the key
  // or its position there.
  for (const auto& [table, want] : keys) {
    EXPECT_EQ(testing::PrimaryKey(ctx_, *db_, table), want) << table;
  }

  // A leading "-" marks a descending column and a trailing " unique" a unique index. So
  // "project_id,kind,-updated_at,-id" serves a newest-first history of one project and kind, with
  // the id settling equal times. Uniqueness that is not listed here, such as the execution number
  // within a task, is tested by inserts in BadRowsAreRefused.
  const std::map<std::string, std::string> indexes = {
      {"generation_tasks_account_project", "owner_account_id,project_id,status,updated_at,id"},
      {"generation_tasks_batch_idx", "batch_id,batch_index"},
      {"generation_tasks_capability_idx", "capability_id"},
      {"generation_tasks_conversation_history", "conversation_id,kind,-updated_at,-id"},
      {"generation_tasks_conversation_idx", "conversation_id"},
      {"generation_tasks_document_id_idx", "document_id"},
      {"generation_tasks_execution_idx", "execution_id"},
      {"generation_tasks_kind_status_updated_idx", "kind,status,updated_at"},
      {"generation_tasks_project_history", "project_id,kind,-updated_at,-id"},
      {"generation_tasks_project_id_idx", "project_id"},
      {"generation_tasks_provider_queue", "provider,status,created_at,id"},
      {"generation_tasks_provider_task_id_idx", "provider_task_id"},
      {"generation_tasks_recovery_order", "status,updated_at,id"},
      {"generation_tasks_resource_type_idx", "resource_type"},
      {"generation_tasks_section_id_idx", "section_id"},
      {"generation_tasks_source_section_version_idx", "source_section_version_id"},
      {"generation_task_assets_asset_idx", "asset_id"},
      {"generation_task_assets_selected_idx", "selected"},
      {"generation_task_assets_task_idx", "task_id,slot_index"},
      {"generation_task_references_asset_idx", "asset_id"},
      {"generation_task_deleted_slots_task_idx", "task_id,slot_index"},
      {"generation_task_attempts_task_idx", "task_id,-created_at"},
      {"generation_conversations_account_scope", "owner_account_id,project_id,context,kind,id"},
      {"generation_conversations_project_history", "project_id,kind,-updated_at,-id"},
      {"generation_conversations_scope_kind_idx", "scope_id,kind"},
      {"generation_notifications_account_state", "owner_account_id,task_status,updated_at,id"},
      {"generation_notifications_project_status_idx", "project_id,task_status"},
      {"generation_notifications_task_id_idx", "task_id unique"},
      {"generation_notifications_updated_at_idx", "updated_at"},
      {"project_selected_assets_asset_idx", "asset_id"},
      {"project_selected_assets_deleted_idx", "deleted_at"},
      {"project_selected_assets_project_resource_idx", "project_id,resource_type,-updated_at"},
      {"project_selected_assets_resource_id_idx", "resource_id"},
      {"project_selected_assets_source_document_idx", "source_document_id"},
      {"project_selected_assets_source_idx", "source_type"},
      {"project_selected_assets_source_section_version_idx", "source_section_version_id"},
      {"project_selected_assets_source_task_idx", "source_task_id"},
      {"generation_list_assets_asset_idx", "asset_id"},
      {"generation_list_assets_scope_created_idx", "project_id,scope_id,kind,-created_at"},
      {"execution_busy_plugin", "busy,plugin_id"},
      {"execution_busy_provider", "busy,provider,target_id"},
      {"execution_queue_identity", "queue_order unique"},
      {"execution_recovery_order", "needs_recovery,queue_order"},
      {"generation_cost_due_idx", "next_check_at"},
      {"idx_generation_catalog_mutation_rows_created_at", "created_at"},
      {"idx_generation_catalog_mutation_rows_project_id", "project_id"},
  };
  // An index is looked up by its name alone, so renaming one in the schema means renaming it here
  // too.
  for (const auto& [index, want] : indexes) {
    EXPECT_EQ(testing::IndexShape(ctx_, *db_, index), want) << index;
  }
}

// Covers the two rules on a conversation's owner: scope_id follows from the other columns, and
// scope kind, project and context cannot change once the row exists.
TEST_F(GenerationTablesTest, ConversationScopeIsDerivedAndOwnershipIsImmutable) {
  Seed();
  // The id and the derived scope are joined into one string so that a single-column select can
  // check both. A project conversation gets "project-" plus its project id, a workspace
  // conversation its context. ORDER BY fixes the order of the result, with cp1 before cw.
  auto scope = db_->Select<std::string>(
      ctx_, "SELECT id || '=' || scope_id FROM generation_conversations ORDER BY id");
  // Has to pass before the result is dereferenced on the next line.
  PLUVO_ASSERT_OK(scope);
  EXPECT_EQ(*scope, (std::vector<std::string>{"cp1=project-p1", "cw=studio"}));

  // The trigger's own text is compared along with the code, because SQLITE_CONSTRAINT_TRIGGER is
  // also what the task and project mismatch trigger reports.
  const std::string moved = "generation conversation ownership is immutable";
  // The updates aim at owners that exist and change scope kind and project together where both are
  // involved. Project p2 is seeded, for instance, so moving cp1 there satisfies the foreign key
  // and the refusal has to come from the trigger.
  testing::ExpectRefused(
      ctx_, *db_,
      {
          {"moving a project conversation",
           "UPDATE generation_conversations SET project_id = 'p2' WHERE id = 'cp1'",
           SQLITE_CONSTRAINT_TRIGGER, moved},
          {"changing a workspace conversation's context",
           "UPDATE generation_conversations SET context = 'agent' WHERE id = 'cw'",
           SQLITE_CONSTRAINT_TRIGGER, moved},
          {"turning a workspace conversation into a project one",
           "UPDATE generation_conversations SET scope_kind = 'project', project_id = 'p1' "
           "WHERE id = 'cw'",
           SQLITE_CONSTRAINT_TRIGGER, moved},
          {"taking a conversation away from its project",
           "UPDATE generation_conversations SET scope_kind = 'workspace', project_id = NULL "
           "WHERE id = 'cp1'",
           SQLITE_CONSTRAINT_TRIGGER, moved},
      });
  // Writing the same owner again, or another title, is no change of ownership.
  PLUVO_EXPECT_OK(Exec("UPDATE generation_conversations SET title = 'New' WHERE id = 'cp1'"));
  // This update names the owner columns but gives them the values they already hold. It passes
  // because the trigger compares values instead of reacting to the mention of a column, so a
  // writer that saves the whole row is not refused.
  PLUVO_EXPECT_OK(
      Exec("UPDATE generation_conversations SET project_id = 'p1', context = 'studio' WHERE id = "
           "'cp1'"));
  // The same for a workspace conversation, whose owner is its context and whose project is NULL.
  PLUVO_EXPECT_OK(Exec("UPDATE generation_conversations SET context = 'studio' WHERE id = 'cw'"));
}

// Covers the trigger that ties a task to the project of its conversation, on insert and on update
// of either column.
TEST_F(GenerationTablesTest, TaskOfAProjectConversationCarriesThatProject) {
  Seed();
  const std::string mismatch = "generation task conversation project mismatch";
  // The NULL case needs its own test: in SQL, NULL <> 'p1' is neither true nor false, so a plain
  // inequality in the trigger would let a task without a project through. Both cases can use the
  // id t1 because a refused insert leaves no row behind.
  testing::ExpectRefused(
      ctx_, *db_,
      {
          {"task of another project", Task("t1", "'cp1'", "'p2'"), SQLITE_CONSTRAINT_TRIGGER,
           mismatch},
          {"task of no project", Task("t1", "'cp1'", "NULL"), SQLITE_CONSTRAINT_TRIGGER, mismatch},
      });
  // A workspace conversation takes tasks of any project, or of none.
  PLUVO_EXPECT_OK(Exec(Task("tw1", "'cw'", "'p1'")));
  // Together with tw1, this puts tasks of two projects into one workspace conversation. The
  // updates below then try to move both into cp1.
  PLUVO_EXPECT_OK(Exec(Task("tw2", "'cw'", "'p2'")));
  PLUVO_EXPECT_OK(Exec(Task("tw3", "'cw'", "NULL")));
  // The matching pair, the one combination a conversation of p1 accepts.
  PLUVO_EXPECT_OK(Exec(Task("tp1", "'cp1'", "'p1'")));
  // Without a conversation there is nothing to agree with, so the project may be anything that
  // exists.
  PLUVO_EXPECT_OK(Exec(Task("tn", "NULL", "'p2'")));

  // The first two cases change the project under a fixed conversation, the last changes the
  // conversation under a fixed project. A trigger that watched just one of the two columns would
  // miss a case.
  testing::ExpectRefused(
      ctx_, *db_,
      {
          {"moving a task away from its conversation's project",
           "UPDATE generation_tasks SET project_id = 'p2' WHERE id = 'tp1'",
           SQLITE_CONSTRAINT_TRIGGER, mismatch},
          {"clearing the project of a project conversation's task",
           "UPDATE generation_tasks SET project_id = NULL WHERE id = 'tp1'",
           SQLITE_CONSTRAINT_TRIGGER, mismatch},
          {"moving a task of p2 into p1's conversation",
           "UPDATE generation_tasks SET conversation_id = 'cp1' WHERE id = 'tw2'",
           SQLITE_CONSTRAINT_TRIGGER, mismatch},
      });
  // A task may change its conversation, unlike a conversation its owner. tw1 already belongs to
  // p1, so it fits cp1, where tw2 of p2 was refused above.
  PLUVO_EXPECT_OK(Exec("UPDATE generation_tasks SET conversation_id = 'cp1' WHERE id = 'tw1'"));
  // An update that touches neither link must pass, or no task of a project conversation could move
  // on from queued.
  PLUVO_EXPECT_OK(Exec("UPDATE generation_tasks SET status = 'completed' WHERE id = 'tp1'"));
  // The two are tp1, which the refused updates left in place, and tw1, which has just moved in.
  // tw2 is still in cw.
  EXPECT_EQ(Count("generation_tasks", "project_id = 'p1' AND conversation_id = 'cp1'"), 2);
}

// Runs through inserts that break one rule each and checks the exact kind of constraint that
// refuses them.
TEST_F(GenerationTablesTest, BadRowsAreRefused) {
  Seed();
  // A valid parent for the slot, notification and cost cases, so that these fail for the reason in
  // their name and not for a missing task.
  PLUVO_ASSERT_OK(Exec(Task("t1", "'cp1'", "'p1'")));
  // The first notification of t1, which the case with n2 then collides with. The columns it leaves
  // out have defaults.
  PLUVO_ASSERT_OK(Exec(
      "INSERT INTO generation_notifications (id, task_id, target_json, created_at, updated_at) "
      "VALUES ('n1', 't1', '{}', " +
      kT + ", " + kT + ")"));
  // An open prefix: a case adds the context, the media kind, the two times and the closing
  // bracket.
  const std::string prefs =
      "INSERT INTO project_generation_preferences (project_id, context, media_kind, created_at, "
      "updated_at) VALUES ('p1', ";
  // Values in table order: id, task, execution number 1, route, subject hash, endpoint, quote and
  // creation time. The row is the parent of the operations below and already holds number 1 for
  // t1.
  const std::string cost =
      "INSERT INTO generation_cost_executions VALUES ('c1', 't1', 1, 'r', 'h', 'e', '{}', " + kT +
      ");";
  PLUVO_ASSERT_OK(Exec(cost));
  // Also an open prefix, with key k2 and execution c1 filled in. A case goes on with call index,
  // request count, JSON, revision and three times, so "0, 0, '{}', 1" means call 0 with no
  // requests. The key can be used again and again because the refused rows are not stored.
  const std::string op = "INSERT INTO generation_cost_operations VALUES ('k2', 'c1', ";
  // The extended result code tells the rules apart. SQLite runs CHECK on the row first and tests
  // an immediate foreign key at the end of the statement, so a FOREIGNKEY result also shows that
  // the rest of the row was acceptable: 'agent' with 'video' is a valid preference pair, and two
  // empty JSON texts are valid in a payload row. SQLite enforces foreign keys only on a connection
  // where they are switched on, which these cases therefore need too.
  const std::vector<Refusal> cases = {
      {"workspace conversation with a project",
       Conversation("c", "'workspace'", "'p1'", "'studio'"), SQLITE_CONSTRAINT_CHECK},
      {"workspace conversation with a blank context",
       Conversation("c", "'workspace'", "NULL", "'  '"), SQLITE_CONSTRAINT_CHECK},
      {"project conversation without a project", Conversation("c", "'project'", "NULL", "'studio'"),
       SQLITE_CONSTRAINT_CHECK},
      {"project conversation with a blank project",
       Conversation("c", "'project'", "' '", "'studio'"), SQLITE_CONSTRAINT_CHECK},
      {"project conversation outside the studio", Conversation("c", "'project'", "'p1'", "'agent'"),
       SQLITE_CONSTRAINT_CHECK},
      {"conversation of an unknown scope kind", Conversation("c", "'global'", "NULL", "'studio'"),
       SQLITE_CONSTRAINT_CHECK},
      {"conversation of no project", Conversation("c", "'project'", "'nope'", "'studio'"),
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"task of no project", Task("t2", "NULL", "'nope'"), SQLITE_CONSTRAINT_FOREIGNKEY},
      {"task of no conversation", Task("t2", "'nope'", "NULL"), SQLITE_CONSTRAINT_FOREIGNKEY},
      {"task without a kind",
       "INSERT INTO generation_tasks (id, route_id, family_id, version_id, provider, model, "
       "prompt, params_json, status, message, created_at, updated_at) VALUES ('t2', 'r', 'f', "
       "'v', 'p', 'm', 'x', '{}', 'queued', '', " +
           kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_NOTNULL},
      {"slot of no task",
       "INSERT INTO generation_task_assets (task_id, slot_index, asset_id, created_at, "
       "updated_at) VALUES ('nope', 0, 'a1', " +
           kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"slot of no asset",
       "INSERT INTO generation_task_assets (task_id, slot_index, asset_id, created_at, "
       "updated_at) VALUES ('t1', 0, 'nope', " +
           kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"second notification of a task",
       "INSERT INTO generation_notifications (id, task_id, target_json, created_at, updated_at) "
       "VALUES ('n2', 't1', '{}', " +
           kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_UNIQUE},
      {"selection of no asset",
       "INSERT INTO project_selected_assets (id, project_id, resource_type, asset_id, "
       "source_slot_index, created_at, updated_at) VALUES ('s1', 'p1', 'character', 'nope', 0, " +
           kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"preference of another context", prefs + "'chat', 'all', " + kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"preference of another media kind", prefs + "'studio', 'image', " + kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"preference of no project",
       "INSERT INTO project_generation_preferences (project_id, context, media_kind, "
       "created_at, updated_at) VALUES ('nope', 'agent', 'video', " +
           kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"payload row of no execution",
       "INSERT INTO generation_plugin_execution_payloads VALUES ('nope', 'd', '', '')",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"cost execution number zero",
       "INSERT INTO generation_cost_executions VALUES ('c2', 't1', 0, 'r', 'h', 'e', '{}', " + kT +
           ")",
       SQLITE_CONSTRAINT_CHECK},
      {"cost execution number twice",
       "INSERT INTO generation_cost_executions VALUES ('c2', 't1', 1, 'r', 'h', 'e', '{}', " + kT +
           ")",
       SQLITE_CONSTRAINT_UNIQUE},
      {"negative call index", op + "-1, 1, '{}', 1, " + kT + ", " + kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"no requests", op + "0, 0, '{}', 1, " + kT + ", " + kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"operation not JSON", op + "0, 1, '{', 1, " + kT + ", " + kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_CHECK},
  };
  testing::ExpectRefused(ctx_, *db_, cases);

  // The operation that the refused cases bend by one value, now stored unchanged. It shows that
  // the prefix itself is good and takes call index 0 of c1 for the next check.
  PLUVO_ASSERT_OK(Exec(op + "0, 1, '{}', 1, " + kT + ", " + kT + ", " + kT + ")"));
  // The key k3 is new, so the collision is on the pair of execution c1 and call index 0. Different
  // executions may each have a call 0, as the rows in DeletingCascades do.
  testing::ExpectRefused(ctx_, *db_,
                         {{"call index twice",
                           "INSERT INTO generation_cost_operations VALUES ('k3', 'c1', 0, 1, "
                           "'{}', 1, " +
                               kT + ", " + kT + ", " + kT + ")",
                           SQLITE_CONSTRAINT_UNIQUE}});
}

// One execution row: its columns and the payload they must agree with.
struct ExecutionCase {
  // Printed when the case fails; it plays no part in the insert.
  const char* name;
  // Value of the status column. The payload carries its own status, so a case can make the two
  // differ.
  std::string status;
  // Column value, 0 or 1. In the accepted cases it is 1 for queued, for submitting, for running
  // with a held slot, and for canceled with a pending remote cancellation but no provider task id.
  int64_t needs_recovery;
  // Column value, 0 or 1. In the accepted cases it is 1 for queued and for running with a held
  // slot, and 0 otherwise.
  int64_t busy;
  // Value of the provider column, to be matched by ref.provider in the payload.
  std::string provider;
  // Bound as plain text, so it may be broken JSON.
  std::string payload;
  // When false, the insert has to fail on a CHECK; a failure of another kind does not count.
  bool accepted;
};

// The execution table keeps facts from its JSON payload in plain columns, where indexes can reach
// them. This test checks that the two cannot drift apart: the copied values must match, and busy
// and needs_recovery must follow from the state in the payload.
TEST_F(GenerationTablesTest, ExecutionColumnsMustAgreeWithThePayload) {
  // Builds a payload that fits the row e1 with revision 2 and queue order 7. extra goes in after
  // the ref object and must start with a comma; ref is the inside of that object; version is
  // pasted without quotes so that it stays a JSON number.
  auto payload = [](const std::string& status, const std::string& extra = "",
                    const std::string& ref = R"("provider":"prov","pluginId":"pl","targetId":"tg")",
                    const std::string& version = "3") {
    // For example, status "running" with the extra ,"slotHeld":true gives version 3, id e1,
    // revision 2, status running, queueOrder 7, the ref object, and then slotHeld at the top
    // level, not inside ref.
    return R"({"version":)" + version + R"(,"id":"e1","revision":2,"status":")" + status +
           R"(","queueOrder":7,"ref":{)" + ref + "}" + extra + "}";
  };
  // The refused cases sit close to an accepted one. A payload with a missing field is the subtle
  // kind: reading an absent JSON field gives NULL, and SQLite lets a CHECK pass when its result is
  // NULL, so the comparison has to treat NULL as a mismatch. In the case with another status, both
  // flags are 0, which suits running and completed alike, leaving the status itself as the
  // difference.
  const std::vector<ExecutionCase> cases = {
      {"queued, busy and to recover", "queued", 1, 1, "prov", payload("queued"), true},
      {"running without a slot", "running", 0, 0, "prov", payload("running"), true},
      {"running with a slot", "running", 1, 1, "prov", payload("running", R"(,"slotHeld":true)"),
       true},
      {"submitting", "submitting", 1, 0, "prov", payload("submitting"), true},
      {"canceled with a remote cancellation pending", "canceled", 1, 0, "prov",
       payload("canceled", R"(,"remoteCancellation":"pending")"), true},
      {"canceled, pending, with a provider task", "canceled", 0, 0, "prov",
       payload("canceled", R"(,"remoteCancellation":"pending")",
               R"("provider":"prov","pluginId":"pl","targetId":"tg","providerTaskId":"x")"),
       true},
      {"completed", "completed", 0, 0, "prov", payload("completed"), true},
      {"queued but not busy", "queued", 1, 0, "prov", payload("queued"), false},
      {"busy without reason", "running", 0, 1, "prov", payload("running"), false},
      {"slot held but not busy", "running", 1, 0, "prov", payload("running", R"(,"slotHeld":true)"),
       false},
      {"submitting but not to recover", "submitting", 0, 0, "prov", payload("submitting"), false},
      {"canceled and pending but not to recover", "canceled", 0, 0, "prov",
       payload("canceled", R"(,"remoteCancellation":"pending")"), false},
      {"completed but to recover", "completed", 1, 0, "prov", payload("completed"), false},
      {"another provider", "running", 0, 0, "other", payload("running"), false},
      {"no provider in the payload", "running", 0, 0, "prov",
       payload("running", "", R"("pluginId":"pl","targetId":"tg")"), false},
      {"payload version 2", "running", 0, 0, "prov",
       payload("running", "", R"("provider":"prov","pluginId":"pl","targetId":"tg")", "2"), false},
      {"payload of another status", "completed", 0, 0, "prov", payload("running"), false},
      {"payload not JSON", "running", 0, 0, "prov", "{", false},
      {"payload without a version", "running", 0, 0, "prov",
       R"({"id":"e1","revision":2,"status":"running","queueOrder":7,"ref":{"provider":"prov","pluginId":"pl","targetId":"tg"}})",
       false},
      {"payload without a queue order", "running", 0, 0, "prov",
       R"({"version":3,"id":"e1","revision":2,"status":"running","ref":{"provider":"prov","pluginId":"pl","targetId":"tg"}})",
       false},
      {"unknown status", "paused", 0, 0, "prov", payload("paused"), false},
  };
  for (const ExecutionCase& c : cases) {
    // The fixed values e1, 2, 7, pl and tg repeat what the payload builder writes, so a change to
    // one needs the same change in the other. The bound values follow table order, in which
    // needs_recovery comes before busy.
    Error err =
        db_->Exec(ctx_,
                  "INSERT INTO generation_plugin_executions VALUES ('e1', 2, ?, 7, ?, 'pl', "
                  "'tg', ?, ?, ?)",
                  c.status, c.provider, c.needs_recovery, c.busy, c.payload)
            .error();
    if (c.accepted) {
      PLUVO_EXPECT_OK(err) << c.name << ": " << err.Message();
    } else {
      // The exact code matters for the broken JSON case: SQLite's JSON extraction raises a general
      // error on malformed text, so getting a CHECK failure means validity is tested before a
      // field is read.
      EXPECT_EQ(sqldb::SQLiteCode(err), SQLITE_CONSTRAINT_CHECK) << c.name << ": " << err.Message();
    }
    // The cases share the id e1 and queue order 7, so a row left behind would make the next insert
    // fail on uniqueness instead of on its own merits.
    PLUVO_ASSERT_OK(Exec("DELETE FROM generation_plugin_executions"));
  }

  // The column checks of their own.
  const std::string ok = payload("running");
  // The rows start from that accepted one and alter a single column value.
  const std::vector<Refusal> columns = {
      {"blank id",
       "INSERT INTO generation_plugin_executions VALUES (' ', 2, 'running', 7, 'prov', "
       "'pl', 'tg', 0, 0, '" +
           ok + "')",
       SQLITE_CONSTRAINT_CHECK},
      {"revision zero",
       "INSERT INTO generation_plugin_executions VALUES ('e1', 0, 'running', 7, "
       "'prov', 'pl', 'tg', 0, 0, '" +
           ok + "')",
       SQLITE_CONSTRAINT_CHECK},
      {"queue order zero",
       "INSERT INTO generation_plugin_executions VALUES ('e1', 2, 'running', "
       "0, 'prov', 'pl', 'tg', 0, 0, '" +
           ok + "')",
       SQLITE_CONSTRAINT_CHECK},
      {"busy 2",
       "INSERT INTO generation_plugin_executions VALUES ('e1', 2, 'running', 7, 'prov', "
       "'pl', 'tg', 0, 2, '" +
           ok + "')",
       SQLITE_CONSTRAINT_CHECK},
      {"needs recovery 2",
       "INSERT INTO generation_plugin_executions VALUES ('e1', 2, 'running', "
       "7, 'prov', 'pl', 'tg', 2, 0, '" +
           ok + "')",
       SQLITE_CONSTRAINT_CHECK},
  };
  testing::ExpectRefused(ctx_, *db_, columns);

  // One queue position per execution; the cold row goes with its execution.
  PLUVO_ASSERT_OK(
      Exec("INSERT INTO generation_plugin_executions VALUES ('e1', 2, 'running', 7, "
           "'prov', 'pl', 'tg', 0, 0, '" +
           ok + "')"));
  // A second execution needs a payload with its own id. With e1 left in it, the row would disagree
  // with its payload, and the test is about the queue order.
  std::string other = ok;
  // The search includes the quotes, so it finds the whole id value, four characters long, and
  // swaps it for one of equal length. It relies on the id being present, since
  // std::string::replace throws when the position is past the end.
  other.replace(other.find("\"e1\""), 4, "\"e2\"");
  // All three cases need the stored e1: it holds queue position 7, and it is the parent of the
  // payload rows, which would otherwise fail on the foreign key.
  testing::ExpectRefused(ctx_, *db_,
                         {{"same queue order",
                           "INSERT INTO generation_plugin_executions VALUES ('e2', 2, 'running', "
                           "7, 'prov', 'pl', 'tg', 0, 0, '" +
                               other + "')",
                           SQLITE_CONSTRAINT_UNIQUE},
                          {"result not JSON",
                           "INSERT INTO generation_plugin_execution_payloads VALUES ('e1', 'd', "
                           "'{', '')",
                           SQLITE_CONSTRAINT_CHECK},
                          {"pending not JSON",
                           "INSERT INTO generation_plugin_execution_payloads VALUES ('e1', 'd', "
                           "'', 'x')",
                           SQLITE_CONSTRAINT_CHECK}});
  // The accepted form: either JSON column may be empty, and one that is not must hold valid JSON.
  PLUVO_ASSERT_OK(
      Exec("INSERT INTO generation_plugin_execution_payloads VALUES ('e1', 'd', '', "
           "'{\"a\":1}')"));
  PLUVO_ASSERT_OK(Exec("DELETE FROM generation_plugin_executions WHERE id = 'e1'"));
  // The row inserted just above was the table's only one, so zero shows that the delete cascaded.
  EXPECT_EQ(Count("generation_plugin_execution_payloads"), 0);
}

// Seeds three tasks with rows hanging on them, then deletes a conversation, an asset, a task and a
// project in turn. The order matters: each expected count builds on what the earlier deletes left.
TEST_F(GenerationTablesTest, DeletingCascades) {
  Seed();
  std::string sql = Task("t1", "'cp1'", "'p1'") + ";" + Task("t2", "'cw'", "'p2'") + ";" +
                    Task("tw", "'cw'", "NULL") + ";";
  // t1 and t2 get the same set of rows: slots 0 and 1 showing a1 and a2, one reference to a1,
  // deleted slot 2, an attempt, a notification, and a cost execution with one operation. tw gets
  // none, so it can show later that a task without a project survives.
  for (const char* task : {"t1", "t2"}) {
    // The quoted form serves as a value of its own; the bare name is used to build ids such as
    // 'at-t1' and 'c-t1'.
    std::string t = std::string("'") + task + "'";
    // Parents precede children, so the cost execution is inserted before the operation that names
    // it.
    sql +=
        "INSERT INTO generation_task_assets (task_id, slot_index, asset_id, created_at, "
        "updated_at) VALUES (" +
        t + ", 0, 'a1', " + kT + ", " + kT +
        ");"
        "INSERT INTO generation_task_assets (task_id, slot_index, asset_id, created_at, "
        "updated_at) VALUES (" +
        t + ", 1, 'a2', " + kT + ", " + kT +
        ");"
        "INSERT INTO generation_task_references VALUES (" +
        t + ", 0, 'a1', NULL, " + kT +
        ");"
        "INSERT INTO generation_task_deleted_slots VALUES (" +
        t + ", 2, " + kT + ", " + kT +
        ");"
        "INSERT INTO generation_task_attempts (id, task_id, action, status, created_at) "
        "VALUES ('at-" +
        task + "', " + t + ", 'submit', 'ok', " + kT +
        ");"
        "INSERT INTO generation_notifications (id, task_id, target_json, created_at, "
        "updated_at) VALUES ('n-" +
        task + "', " + t + ", '{}', " + kT + ", " + kT +
        ");"
        "INSERT INTO generation_cost_executions VALUES ('c-" +
        task + "', " + t + ", 1, 'r', 'h', 'e', '{}', " + kT +
        ");"
        "INSERT INTO generation_cost_operations VALUES ('k-" +
        task + "', 'c-" + task + "', 0, 1, '{}', 1, " + kT + ", " + kT + ", " + kT + ");";
  }
  // Rows owned by project p2. The selections both come from t2 but show different assets, so that
  // deleting a1 removes s1 and leaves s2 for the task step. The two list entries are split between
  // the assets in the same way.
  sql +=
      "INSERT INTO project_selected_assets (id, project_id, resource_type, asset_id, "
      "source_task_id, source_slot_index, created_at, updated_at) VALUES ('s1', 'p2', "
      "'character', 'a1', 't2', 0, " +
      kT + ", " + kT +
      ");"
      "INSERT INTO project_selected_assets (id, project_id, resource_type, asset_id, "
      "source_task_id, source_slot_index, created_at, updated_at) VALUES ('s2', 'p2', "
      "'character', 'a2', 't2', 1, " +
      kT + ", " + kT +
      ");"
      "INSERT INTO generation_list_assets (project_id, scope_id, kind, asset_id, created_at) "
      "VALUES ('p2', 'x', 'image', 'a1', " +
      kT +
      ");"
      "INSERT INTO generation_list_assets (project_id, scope_id, kind, asset_id, created_at) "
      "VALUES ('p2', 'x', 'image', 'a2', " +
      kT +
      ");"
      "INSERT INTO project_generation_preferences (project_id, context, media_kind, "
      "created_at, updated_at) VALUES ('p2', 'studio', 'all', " +
      kT + ", " + kT +
      ");"
      "INSERT INTO generation_provider_sessions VALUES ('p2', 'cli', 'acct', 'rs', 'n', " +
      kT + ", " + kT + ");";
  PLUVO_ASSERT_OK(Exec(sql)) << "seeding";

  // A conversation takes its tasks and everything that hangs on them.
  PLUVO_ASSERT_OK(Exec("DELETE FROM generation_conversations WHERE id = 'cp1'"));
  // t1 went with cp1, so the rows of t2 are what remains. An operation hangs on its cost execution
  // and not on the task directly, so its count shows that the cascade runs through both levels.
  for (const char* table :
       {"generation_task_assets", "generation_task_references", "generation_task_deleted_slots",
        "generation_task_attempts", "generation_notifications", "generation_cost_executions",
        "generation_cost_operations"}) {
    // t2 has two slots and one row in the other tables. The std::string makes this a comparison of
    // text; two const char pointers would be compared by address.
    EXPECT_EQ(Count(table), table == std::string("generation_task_assets") ? 2 : 1) << table;
  }
  // t2 and tw, both in the workspace conversation.
  EXPECT_EQ(Count("generation_tasks"), 2);

  // A library asset takes the slots and list entries that show it and the selections of
  // it; references to it stay with no asset.
  PLUVO_ASSERT_OK(Exec("DELETE FROM library_assets WHERE id = 'a1'"));
  // Slot 1 of t2, which shows a2.
  EXPECT_EQ(Count("generation_task_assets"), 1);
  // The reference row keeps its place in the task's list and loses just its asset, so code that
  // reads references has to cope with NULL there.
  EXPECT_EQ(Count("generation_task_references", "task_id = 't2' AND asset_id IS NULL"), 1);
  // s2, the selection of a2.
  EXPECT_EQ(Count("project_selected_assets"), 1);
  EXPECT_EQ(Count("generation_list_assets"), 1);

  // A task's selections outlive it with no source task.
  PLUVO_ASSERT_OK(Exec("DELETE FROM generation_tasks WHERE id = 't2'"));
  // s2 belongs to the project, so the link to the deleted task is cleared instead of taking the
  // row along.
  EXPECT_EQ(Count("project_selected_assets", "id = 's2' AND source_task_id IS NULL"), 1);
  // t2 was the last task with rows of this kind, so zero is expected without a filter.
  for (const char* table : {"generation_task_assets", "generation_task_references",
                            "generation_notifications", "generation_cost_operations"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }

  // A project takes its selections, lists, preferences and provider sessions; the
  // workspace conversation and its task of no project stay.
  PLUVO_ASSERT_OK(Exec("DELETE FROM projects WHERE id = 'p2'"));
  // Until this delete, the tables still held s2, the list entry for a2, one preference row and one
  // provider session, so the zeros come from the project's cascade.
  for (const char* table : {"project_selected_assets", "generation_list_assets",
                            "project_generation_preferences", "generation_provider_sessions"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  // A workspace conversation has no project, so it survives although it held a task of p2.
  EXPECT_EQ(Count("generation_conversations", "id = 'cw'"), 1);
  // Its project is NULL, so deleting p2 does not reach it.
  EXPECT_EQ(Count("generation_tasks", "id = 'tw'"), 1);
}

}  // namespace
}  // namespace pluvo::repository
