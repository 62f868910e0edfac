// The workflow steps: 4→5 (graph schema 2 and collection inputs), 5→6 (immutable flow
// snapshots), 6→7 and 7→8 (the canvas normalisers of those releases) and 8→9 (flow
// definitions of version 2). They change nothing but the canvas JSON with its revision and
// the stored run inputs; pinned definitions, their digests and snapshots are never touched.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/row.h"
#include "services/server/internal/repository/migrations/canvas_v7_v8.h"
#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/json_text.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/schema_sets.h"
#include "services/server/internal/repository/migrations/schema_text.h"
#include "services/server/internal/repository/migrations/steps.h"
#include "services/server/internal/repository/migrations/workflow_graph_v5.h"

namespace pluvo::repository::migrations {

namespace {

// The run trigger exactly as every frozen schema holds it.
constexpr std::string_view kFlowRunTriggerName = "workflow_flow_run_definition_immutable";
// IS NOT treats NULL as a comparable value, so a change to or from NULL is refused as well; with
// <> the condition would be NULL and the update would pass. Updates that name none of the listed
// columns do not fire the trigger.
constexpr std::string_view kFlowRunTriggerSQL =
    "CREATE TRIGGER workflow_flow_run_definition_immutable BEFORE UPDATE OF definition_json, "
    "definition_digest, project_id, pack_id, flow_slug, inputs_json, settings_json ON "
    "workflow_flow_runs FOR EACH ROW WHEN OLD.definition_json IS NOT NEW.definition_json OR "
    "OLD.definition_digest IS NOT NEW.definition_digest OR OLD.project_id IS NOT NEW.project_id "
    "OR OLD.pack_id IS NOT NEW.pack_id OR OLD.flow_slug IS NOT NEW.flow_slug OR OLD.inputs_json "
    "IS NOT NEW.inputs_json OR OLD.settings_json IS NOT NEW.settings_json BEGIN SELECT "
    "RAISE(ABORT, 'flow run definition and inputs are immutable'); END";

// A CHECK passes when its expression is NULL, which is what a definition without schemaVersion
// would yield. COALESCE turns that into 0, so such a row is refused.
constexpr std::string_view kSnapshotsSQLV6 =
    "CREATE TABLE workflow_flow_snapshots (id TEXT NOT NULL PRIMARY KEY, pack_id TEXT NOT NULL, "
    "flow_slug TEXT NOT NULL, definition_json TEXT NOT NULL CHECK (json_valid(definition_json) AND "
    "COALESCE(json_extract(definition_json,'$.schemaVersion') = 1, 0)), definition_digest TEXT "
    "NOT NULL CHECK (length(definition_digest) = 64), created_at datetime NOT NULL)";
// Only updates are blocked; inserts still work, which the row copy in the step to 9 needs.
constexpr std::string_view kSnapshotTriggerSQLV6 =
    "CREATE TRIGGER workflow_flow_snapshot_immutable BEFORE UPDATE ON workflow_flow_snapshots FOR "
    "EACH ROW BEGIN SELECT RAISE(ABORT, 'flow snapshot is immutable'); END";

// FlowResourceDDL9 finds this as plain text, so it must match the table DDL character for
// character, blanks included.
constexpr std::string_view kDefinitionCheckV8 =
    "json_extract(definition_json,'$.schemaVersion') = 1";
// Put into the snapshot DDL this gives COALESCE(json_extract(...) IN (1,2), 0), so a definition
// with version 3 or with none is still refused.
constexpr std::string_view kDefinitionCheckV9 =
    "json_extract(definition_json,'$.schemaVersion') IN (1,2)";

struct CanvasRow {
  std::string id;
  std::string graph_json;
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("id", &CanvasRow::id),
                           sqldb::Col("graph_json", &CanvasRow::graph_json));
  }
};

struct RunInputsRow {
  std::string id;
  std::string inputs_json;
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("id", &RunInputsRow::id),
                           sqldb::Col("inputs_json", &RunInputsRow::inputs_json));
  }
};

Result<std::vector<CanvasRow>> ReadCanvases(const Context& ctx, sqldb::Handle& tx) {
  return tx.Select<CanvasRow>(ctx, "SELECT id, graph_json FROM workflow_documents ORDER BY id");
}

// Each call raises the revision by one, so whether an unchanged canvas counts as a new revision is
// up to the caller.
Error StoreCanvas(const Context& ctx, sqldb::Handle& tx, const std::string& id,
                  const std::string& graph) {
  return tx
      .Exec(ctx,
            "UPDATE workflow_documents SET graph_json = ?, revision = revision + 1 WHERE id = ?",
            graph, id)
      .error();
}

// The run inputs as collection values, written with their keys in name order.
Result<std::string> UpgradeRunInputsV5(const RunInputsRow& run) {
  if (strings::TrimSpace(run.inputs_json).empty()) return std::string("{}");
  Result<JSONMembers> inputs = ReadJSONObject(run.inputs_json);
  if (!inputs.ok()) return Errorf("run %s inputs: %w", run.id, inputs.error());
  // Values are replaced in place under their old names: {"photo":{"url":"u"}} becomes
  // {"photo":{"items":[{"url":"u"}]}}. A null value fails the step, and the error names the run
  // and the input.
  for (auto& [name, value] : *inputs) {
    Result<std::string> collection = CollectionValueV5(value);
    if (!collection.ok()) return Errorf("run %s input %s: %w", run.id, name, collection.error());
    value = std::move(collection).value();
  }
  return WriteJSONObject(*inputs);
}

using CanvasNormaliser = Result<std::string> (*)(std::string_view canvas);

// Passes every canvas through the normaliser; only changed canvases are written.
Error NormaliseCanvases(const Context& ctx, sqldb::Handle& tx, std::string_view role,
                        CanvasNormaliser normalise) {
  // The role is tested before the first query, so a role the step does not run for never touches
  // the workflow tables.
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  PLUVO_ASSIGN_OR_RETURN(std::vector<CanvasRow> canvases, ReadCanvases(ctx, tx));
  for (const CanvasRow& row : canvases) {
    // A blank canvas (the column's default) holds no nodes, so there is nothing to
    // normalise; the step to 5 reads it the same way.
    if (strings::TrimSpace(row.graph_json).empty()) continue;
    Result<std::string> graph = normalise(row.graph_json);
    if (!graph.ok()) return Errorf("upgrading workflow %s: %w", row.id, graph.error());
    // The comparison is on exact text, so a normaliser that merely reorders or reformats members
    // would still cause a write and a new revision.
    if (*graph == row.graph_json) continue;
    PLUVO_TRY(StoreCanvas(ctx, tx, row.id, *graph));
  }
  return Error();
}

// Whether a frozen index or trigger text belongs to the table.
bool DefinedOnTable(std::string_view sql, std::string_view table) {
  // The character after the name must be a blank or "(", so "ON workflow_flow_runs_old (" does not
  // count for workflow_flow_runs. The search goes on after such a near match because a real one
  // may follow. Backquoted names are tested separately below.
  const std::string on = "ON " + std::string(table);
  for (size_t at = sql.find(on); at != std::string_view::npos; at = sql.find(on, at + 1)) {
    size_t end = at + on.size();
    if (end < sql.size() && (sql[end] == ' ' || sql[end] == '(')) return true;
  }
  return strings::Contains(sql, "ON `" + std::string(table) + "`");
}

// SQLite cannot alter a CHECK constraint in place, so the table is created anew with the wider
// check, filled from the old one and renamed.
Error RebuildFlowResourceV9(const Context& ctx, sqldb::Handle& tx,
                            const std::vector<SchemaObject>& frozen, std::string_view table) {
  const SchemaObject* object = FindObject(frozen, table);
  if (object == nullptr) return Errorf("missing frozen table %s", table);
  const std::string quoted = "\"" + std::string(table) + "\"";
  const std::string temporary = "\"_" + std::string(table) + "_v9\"";
  // FlowResourceDDL9 returns the name in double quotes, which is the form replaced here: CREATE
  // TABLE "workflow_flow_runs" becomes CREATE TABLE "_workflow_flow_runs_v9".
  const std::string create = ReplaceFirst(FlowResourceDDL9(object->sql, table), quoted, temporary);
  // The order matters: rows are copied before the old table goes, and the name is free for the
  // rename only after the drop. SELECT * fills columns by position, so the stored table must have
  // the column order of the frozen DDL.
  const std::vector<std::string> statements = {
      create,
      "INSERT INTO " + temporary + " SELECT * FROM " + quoted,
      "DROP TABLE " + quoted,
      "ALTER TABLE " + temporary + " RENAME TO " + quoted,
  };
  for (const std::string& sql : statements) PLUVO_TRY(tx.Exec(ctx, sql).error());
  // Dropping the table also removed its indexes and triggers. They are created again from the
  // frozen texts, after the rename because those texts use the final name.
  for (const SchemaObject& o : frozen) {
    if (strings::HasPrefix(o.sql, "CREATE TABLE") || !DefinedOnTable(o.sql, table)) continue;
    PLUVO_TRY(tx.Exec(ctx, o.sql).error());
  }
  return Error();
}

}  // namespace

// The table comes before its trigger because ApplyV5ToV6 executes the list in order.
std::vector<SchemaObject> FlowSnapshotObjectsV6() {
  return {{"workflow_flow_snapshots", std::string(kSnapshotsSQLV6)},
          {"workflow_flow_snapshot_immutable", std::string(kSnapshotTriggerSQLV6)}};
}

// Widens the version check and brings the table name into double quotes, whether it was bare or
// backquoted: CREATE TABLE `t` (id) becomes CREATE TABLE "t" (id). Text in any other form keeps
// its name as written.
std::string FlowResourceDDL9(std::string_view create_sql, std::string_view table) {
  std::string sql = ReplaceFirst(create_sql, kDefinitionCheckV8, kDefinitionCheckV9);
  const std::string prefix = "CREATE TABLE ";
  const std::string quoted = prefix + "\"" + std::string(table) + "\"";
  for (const std::string& name : {"`" + std::string(table) + "`", std::string(table)}) {
    if (!strings::HasPrefix(sql, prefix + name)) continue;
    size_t end = prefix.size() + name.size();
    // A bare name may be just the start of a longer one, so the next character must end it; a
    // backquoted name carries its own end.
    if (name.front() != '`' && end < sql.size() && sql[end] != ' ' && sql[end] != '(') continue;
    return quoted + sql.substr(end);
  }
  return sql;
}

Error ApplyV4ToV5(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  PLUVO_ASSIGN_OR_RETURN(std::vector<CanvasRow> canvases, ReadCanvases(ctx, tx));
  for (const CanvasRow& row : canvases) {
    // Unlike the later normalising steps, this one also converts blank canvases, which are then
    // stored as empty schema 2 graphs.
    Result<std::string> graph = UpgradeWorkflowGraphV5(row.graph_json);
    if (!graph.ok()) return Errorf("workflow %s: %w", row.id, graph.error());
    // Every canvas is written, also one already at schema 2.
    PLUVO_TRY(StoreCanvas(ctx, tx, row.id, *graph));
  }
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<RunInputsRow> flow_runs,
      tx.Select<RunInputsRow>(ctx, "SELECT id, inputs_json FROM workflow_flow_runs ORDER BY id"));
  // The trigger refuses every change of stored inputs; it is back before the step ends.
  PLUVO_TRY(tx.Exec(ctx, Sprintf("DROP TRIGGER %s", kFlowRunTriggerName)).error());
  // An error in this loop returns while the trigger is still dropped, so the step depends on its
  // caller rolling back tx on failure.
  for (const RunInputsRow& run : flow_runs) {
    PLUVO_ASSIGN_OR_RETURN(std::string inputs, UpgradeRunInputsV5(run));
    PLUVO_TRY(
        tx.Exec(ctx, "UPDATE workflow_flow_runs SET inputs_json = ? WHERE id = ?", inputs, run.id)
            .error());
  }
  return tx.Exec(ctx, kFlowRunTriggerSQL).error();
}

// Creates the snapshot table empty; no existing run or canvas is read or changed.
Error ApplyV5ToV6(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  for (const SchemaObject& o : FlowSnapshotObjectsV6()) PLUVO_TRY(tx.Exec(ctx, o.sql).error());
  return Error();
}

Error ApplyV6ToV7(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  return NormaliseCanvases(ctx, tx, role, &NormalizeCanvasMediaNodesV7);
}

Error ApplyV7ToV8(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  return NormaliseCanvases(ctx, tx, role, &NormalizeCanvasOutputsV8);
}

Error ApplyV8ToV9(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  // The rebuild starts from the frozen version 8 workspace schema, not from the DDL stored in the
  // database, so the new tables and their indexes and triggers follow those texts.
  PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> frozen,
                         SchemaObjectsAt("testdata/schema-v8", kRoleWorkspace));
  for (std::string_view table : {"workflow_flow_runs", "workflow_flow_snapshots"}) {
    PLUVO_TRY(RebuildFlowResourceV9(ctx, tx, frozen, table));
  }
  return Error();
}

}  // namespace pluvo::repository::migrations
