// Steps 21→22 to 24→25: the tables listed per account gain an owner column with an index
// that leads with it, and the settings tables gain per-account generation preferences.
// Every existing row keeps the empty owner: no step gives an existing row an account.
#include <string_view>
#include <vector>

#include "packages/base/format.h"
#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/schema_text.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

// Used both by the ALTER TABLE and by the expected schema text, so the two can't drift apart. The
// default is required: SQLite refuses to add a NOT NULL column without a non-null one.
constexpr std::string_view kOwnerColumn = "owner_account_id TEXT NOT NULL DEFAULT ''";

// One table with the index its owner column gets. index_name must equal the name inside index_sql:
// the step runs only the SQL, while the expected schema records the name beside it. The views
// point at string literals, so copies of the struct stay valid.
struct OwnedTable {
  std::string_view table;
  std::string_view index_name;
  std::string_view index_sql;
};

// Column order matters: with owner and status fixed, the index yields rows by updated_at, and id
// settles ties.
constexpr OwnedTable kProjects = {
    "projects", "projects_account_status_updated",
    "CREATE INDEX projects_account_status_updated ON projects(owner_account_id, status, "
    "updated_at, id)"};
constexpr OwnedTable kLibraryAssets = {
    "library_assets", "library_assets_account_order",
    "CREATE INDEX library_assets_account_order ON library_assets(owner_account_id, scope, status, "
    "created_at_sort, id)"};
constexpr OwnedTable kAgentSessions = {
    "agent_sessions", "agent_sessions_account_project",
    "CREATE INDEX agent_sessions_account_project ON agent_sessions(owner_account_id, project_id, "
    "updated_at, session_id)"};
// Array order is the order in which step 24→25 adds the columns and creates the indexes, and in
// which the indexes join the expected schema.
constexpr OwnedTable kGenerationTables[] = {
    {"generation_tasks", "generation_tasks_account_project",
     "CREATE INDEX generation_tasks_account_project ON generation_tasks(owner_account_id, "
     "project_id, status, updated_at, id)"},
    {"generation_conversations", "generation_conversations_account_scope",
     "CREATE INDEX generation_conversations_account_scope ON "
     "generation_conversations(owner_account_id, project_id, context, kind, id)"},
    {"generation_notifications", "generation_notifications_account_state",
     "CREATE INDEX generation_notifications_account_state ON "
     "generation_notifications(owner_account_id, task_status, updated_at, id)"},
};

constexpr std::string_view kAccountGenerationPreferencesName = "account_generation_preferences";
// Holds one row per owner, context and media kind. The key leads with the owner, so a lookup by
// account needs no further index. Unlike the added owner columns, this one has no default, so an
// insert has to name it. The same text is run and recorded as expected schema.
constexpr std::string_view kAccountGenerationPreferencesSQL =
    "CREATE TABLE account_generation_preferences (owner_account_id TEXT NOT NULL, context text "
    "NOT NULL CHECK (context IN ('studio','agent')), media_kind text NOT NULL CHECK (media_kind IN "
    "('all','video')), family_ids_json text NOT NULL DEFAULT '{}', route_ids_json text NOT NULL "
    "DEFAULT '{}', version_ids_json text NOT NULL DEFAULT '{}', route_params_json text NOT NULL "
    "DEFAULT '{}', style_preset_id text NOT NULL DEFAULT '', created_at datetime NOT NULL, "
    "updated_at datetime NOT NULL, PRIMARY KEY (owner_account_id, context, media_kind))";

Error AddOwnerColumn(const Context& ctx, sqldb::Handle& tx, const OwnedTable& owned) {
  return tx.Exec(ctx, Sprintf("ALTER TABLE %s ADD COLUMN %s", owned.table, kOwnerColumn)).error();
}

Error CreateOwnerIndex(const Context& ctx, sqldb::Handle& tx, const OwnedTable& owned) {
  return tx.Exec(ctx, owned.index_sql).error();
}

// A role the step doesn't apply to is a success with nothing done, whereas a role that can't be
// judged is an error. The column goes first because the index names it.
Error ApplyOwnerStep(const Context& ctx, sqldb::Handle& tx, std::string_view role,
                     const OwnedTable& owned) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  PLUVO_TRY(AddOwnerColumn(ctx, tx, owned));
  return CreateOwnerIndex(ctx, tx, owned);
}

// The owner column where the ALTER TABLE put it, then the index.
Result<std::vector<SchemaObject>> OwnerSchema(std::vector<SchemaObject> objects,
                                              const OwnedTable& owned) {
  // The table's stored text is edited to match what the ALTER TABLE leaves behind. The list is
  // taken by value, so a failed edit returns an error and no half-changed list.
  PLUVO_TRY(EditObject(objects, owned.table,
                       [](std::string_view sql) { return AddColumnText(sql, kOwnerColumn); }));
  objects.push_back({std::string(owned.index_name), std::string(owned.index_sql)});
  return objects;
}

}  // namespace

Error ApplyV21ToV22(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  return ApplyOwnerStep(ctx, tx, role, kProjects);
}

Error ApplyV22ToV23(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  return ApplyOwnerStep(ctx, tx, role, kLibraryAssets);
}

Error ApplyV23ToV24(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  return ApplyOwnerStep(ctx, tx, role, kAgentSessions);
}

// The two questions about the role are independent, so a database may get the generation columns,
// the preferences table, both or neither. Both are answered before the first statement, so a bad
// role changes nothing.
Error ApplyV24ToV25(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  PLUVO_ASSIGN_OR_RETURN(bool settings, HoldsSettingsTables(role));
  if (workspace) {
    for (const OwnedTable& owned : kGenerationTables) PLUVO_TRY(AddOwnerColumn(ctx, tx, owned));
    for (const OwnedTable& owned : kGenerationTables) PLUVO_TRY(CreateOwnerIndex(ctx, tx, owned));
  }
  if (settings) PLUVO_TRY(tx.Exec(ctx, kAccountGenerationPreferencesSQL).error());
  return Error();
}

Result<std::vector<SchemaObject>> AccountSchemaV22(std::vector<SchemaObject> objects) {
  return OwnerSchema(std::move(objects), kProjects);
}

Result<std::vector<SchemaObject>> AssetAccountSchemaV23(std::vector<SchemaObject> objects) {
  return OwnerSchema(std::move(objects), kLibraryAssets);
}

Result<std::vector<SchemaObject>> AgentAccountSchemaV24(std::vector<SchemaObject> objects) {
  return OwnerSchema(std::move(objects), kAgentSessions);
}

// Must mirror ApplyV24ToV25: same role questions, same tables, same SQL. It takes the role, unlike
// the three functions above, because what the step adds differs by role; a change to one of the
// pair needs the same change in the other.
Result<std::vector<SchemaObject>> GenerationAccountSchemaV25(std::vector<SchemaObject> objects,
                                                             std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  PLUVO_ASSIGN_OR_RETURN(bool settings, HoldsSettingsTables(role));
  if (workspace) {
    for (const OwnedTable& owned : kGenerationTables) {
      PLUVO_TRY(EditObject(objects, owned.table,
                           [](std::string_view sql) { return AddColumnText(sql, kOwnerColumn); }));
    }
    // Runs after all tables are edited, as in the step itself, so the new indexes stand together
    // at the end of the list.
    for (const OwnedTable& owned : kGenerationTables) {
      objects.push_back({std::string(owned.index_name), std::string(owned.index_sql)});
    }
  }
  if (settings) {
    objects.push_back({std::string(kAccountGenerationPreferencesName),
                       std::string(kAccountGenerationPreferencesSQL)});
  }
  return objects;
}

}  // namespace pluvo::repository::migrations
