// Steps 10→11 and 11→12: every stored plug-in execution is checked against the frozen
// rules of its format and its payload moves to format 3, then executions of the listed
// routes get route-level queues. Executions are read 128 at a time in id order, so a
// large table is never loaded whole.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/row.h"
#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/queue_header.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/schema_sets.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

constexpr int64_t kPageSize = 128;
// 256 MiB, for the payload, result and pending texts of one execution taken together. A total of
// exactly this size is still accepted.
constexpr int64_t kMaxExecutionBytes = 268'435'456;
constexpr std::string_view kExecutions = "generation_plugin_executions";
constexpr std::string_view kPayloads = "generation_plugin_execution_payloads";
// The insert in ApplyV10ToV11 spells the copy's name out in its SQL, so a new name here has to be
// changed there too.
constexpr std::string_view kExecutionsCopy = "generation_plugin_executions_v11";
constexpr std::string_view kPayloadsCopy = "generation_plugin_execution_payloads_v11";
// Leaves out rowid and payload, which the statements using this list add themselves.
constexpr std::string_view kExecutionColumns =
    "id, revision, status, queue_order, provider, plugin_id, target_id, needs_recovery, busy";

// One row of the executions table. The rowid is read along with the columns so that the step to 11
// can write the row back under the same one.
struct ExecutionRow {
  int64_t rowid = 0;
  std::string id;
  int64_t revision = 0;
  std::string status;
  int64_t queue_order = 0;
  std::string provider;
  std::string plugin_id;
  std::string target_id;
  int64_t needs_recovery = 0;
  int64_t busy = 0;
  std::string payload;
  static auto SqlColumns() {
    return std::make_tuple(
        sqldb::Col("rowid", &ExecutionRow::rowid), sqldb::Col("id", &ExecutionRow::id),
        sqldb::Col("revision", &ExecutionRow::revision),
        sqldb::Col("status", &ExecutionRow::status),
        sqldb::Col("queue_order", &ExecutionRow::queue_order),
        sqldb::Col("provider", &ExecutionRow::provider),
        sqldb::Col("plugin_id", &ExecutionRow::plugin_id),
        sqldb::Col("target_id", &ExecutionRow::target_id),
        sqldb::Col("needs_recovery", &ExecutionRow::needs_recovery),
        sqldb::Col("busy", &ExecutionRow::busy), sqldb::Col("payload", &ExecutionRow::payload));
  }
};

// The large texts of an execution, kept in a table of their own under the same id. The steps read
// them to check the payload but never change them.
struct ColdRow {
  std::string id;
  std::string digest;
  std::string result_json;
  std::string pending_json;
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("id", &ColdRow::id), sqldb::Col("digest", &ColdRow::digest),
                           sqldb::Col("result_json", &ColdRow::result_json),
                           sqldb::Col("pending_json", &ColdRow::pending_json));
  }
};

// Reads the cold row of an execution, refusing one too large to check before loading it.
Result<ColdRow> ReadColdRow(const Context& ctx, sqldb::Handle& tx, const ExecutionRow& row) {
  // length() of a TEXT counts characters, while that of a BLOB counts bytes, hence the casts: "é"
  // counts as 1 in the first case and 2 in the second.
  PLUVO_ASSIGN_OR_RETURN(
      int64_t cold_bytes,
      tx.Get<int64_t>(ctx,
                      "SELECT length(CAST(result_json AS BLOB)) + length(CAST(pending_json AS "
                      "BLOB)) FROM generation_plugin_execution_payloads WHERE id = ?",
                      row.id));
  // The payload came with the page and is already in memory, so this guards the loading of the two
  // cold texts. With 268,435,000 cold bytes, a payload of 456 passes and one of 457 is refused.
  if (cold_bytes + static_cast<int64_t>(row.payload.size()) > kMaxExecutionBytes) {
    return Errorf("generation execution %s: %w", row.id,
                  Error("unsupported or corrupt v2 execution; original data preserved"));
  }
  return tx.Get<ColdRow>(ctx,
                         "SELECT id, digest, result_json, pending_json FROM "
                         "generation_plugin_execution_payloads WHERE id = ?",
                         row.id);
}

// Calls visit for every execution in ascending id order, a page at a time.
Error ForEachExecution(const Context& ctx, sqldb::Handle& tx,
                       const std::function<Error(const ExecutionRow&, const ColdRow&)>& visit) {
  // Paging continues from the last id seen rather than from an offset, so rewriting payloads
  // between pages neither skips nor repeats a row. With 300 executions the pages hold 128, 128 and
  // 44 rows, and a fourth, empty read ends the loop. A visitor must not change ids.
  std::string after;
  for (;;) {
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<ExecutionRow> page,
        tx.Select<ExecutionRow>(ctx,
                                "SELECT rowid, id, revision, status, queue_order, provider, "
                                "plugin_id, target_id, needs_recovery, busy, payload FROM "
                                "generation_plugin_executions WHERE id > ? ORDER BY id LIMIT ?",
                                after, kPageSize));
    if (page.empty()) return Error();
    // The page is a complete vector by now, so visit may write to the table it was read from. The
    // first error, from the cold read or from visit, ends the whole walk.
    for (const ExecutionRow& row : page) {
      PLUVO_ASSIGN_OR_RETURN(ColdRow cold, ReadColdRow(ctx, tx, row));
      PLUVO_TRY(visit(row, cold));
      after = row.id;
    }
  }
}

// A frozen execution table text under the copy names, with the version 3 check.
std::string CopyText(std::string_view sql) {
  // Neither name contains the other, so the two replacements do not interfere.
  std::string out = strings::ReplaceAll(sql, kExecutions, kExecutionsCopy);
  // Every mention is replaced, not just the name after CREATE TABLE, so a reference from one table
  // to the other also points at the copy.
  out = strings::ReplaceAll(out, kPayloads, kPayloadsCopy);
  return strings::ReplaceAll(out, kExecutionVersionCheckV2, kExecutionVersionCheckV3);
}

}  // namespace

Error ApplyV10ToV11(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  // The table texts come from the frozen workspace schema, whichever role runs the step.
  PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> frozen,
                         SchemaObjectsAt("testdata/schema-v10", kRoleWorkspace));
  // These point into frozen, which must stay alive and unmodified until the end of the step.
  std::vector<const SchemaObject*> tables;
  for (const SchemaObject& o : frozen) {
    if (o.name == kExecutions || o.name == kPayloads) tables.push_back(&o);
  }
  // Checked before the first statement runs, so a frozen schema lacking either table changes
  // nothing in the database.
  if (tables.size() != 2) return Errorf("missing frozen table %s", kExecutions);

  for (const SchemaObject* o : tables) PLUVO_TRY(tx.Exec(ctx, CopyText(o->sql)).error());
  // Executions go through code one by one because each payload is checked against its cold row and
  // rewritten. The cold rows stay as they are and are copied later by a single statement.
  PLUVO_TRY(ForEachExecution(ctx, tx, [&](const ExecutionRow& row, const ColdRow& cold) -> Error {
    Result<std::string> payload = UpgradeQueueHeaderV11(row.id, row.payload, cold.digest,
                                                        cold.result_json, cold.pending_json);
    // The id tells which row stopped the step. The original tables have not been dropped at this
    // point.
    if (!payload.ok()) return Errorf("generation execution %s: %w", row.id, payload.error());
    return tx
        .Exec(ctx,
              "INSERT INTO generation_plugin_executions_v11 (rowid, id, revision, status, "
              "queue_order, provider, plugin_id, target_id, needs_recovery, busy, payload) VALUES "
              "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              row.rowid, row.id, row.revision, row.status, row.queue_order, row.provider,
              row.plugin_id, row.target_id, row.needs_recovery, row.busy, *payload)
        .error();
  }));

  const std::string cold_columns = "id, digest, result_json, pending_json";
  const std::string columns = std::string(kExecutionColumns) + ", payload";
  // Only collected here and run by the loop at the end, in this order. The cold rows are copied
  // after the walk, when the executions they belong to are already in the copy.
  std::vector<std::string> statements = {
      Sprintf("INSERT INTO %s (rowid, %s) SELECT rowid, %s FROM %s", kPayloadsCopy, cold_columns,
              cold_columns, kPayloads),
      // The cold table first, so that no cascade deletes cold data.
      Sprintf("DROP TABLE %s", kPayloads),
      Sprintf("DROP TABLE %s", kExecutions),
  };
  // Created anew from the exact frozen texts, so the final tables carry them: a rename
  // of the copies would rewrite their names in the stored text.
  for (const SchemaObject* o : tables) {
    statements.push_back(
        strings::ReplaceAll(o->sql, kExecutionVersionCheckV2, kExecutionVersionCheckV3));
  }
  // Executions are filled before their payloads, so a cold row never arrives ahead of its
  // execution. Naming rowid on both sides keeps the original values, which a plain insert would
  // assign anew.
  statements.push_back(Sprintf("INSERT INTO %s (rowid, %s) SELECT rowid, %s FROM %s ORDER BY rowid",
                               kExecutions, columns, columns, kExecutionsCopy));
  statements.push_back(Sprintf("INSERT INTO %s (rowid, %s) SELECT rowid, %s FROM %s ORDER BY rowid",
                               kPayloads, cold_columns, cold_columns, kPayloadsCopy));
  statements.push_back(Sprintf("DROP TABLE %s", kPayloadsCopy));
  statements.push_back(Sprintf("DROP TABLE %s", kExecutionsCopy));
  // Dropping a table takes its indexes and triggers with it, so the frozen objects with this
  // prefix are created again, after the rows are back. The two tables start with "generation_" and
  // are not matched, so neither is created twice.
  for (const SchemaObject& o : frozen) {
    if (strings::HasPrefix(o.name, "execution_")) statements.push_back(o.sql);
  }
  for (const std::string& sql : statements) PLUVO_TRY(tx.Exec(ctx, sql).error());
  return Error();
}

Error ApplyV11ToV12(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  // Loaded once, before the walk, so a failure here leaves every row untouched.
  PLUVO_ASSIGN_OR_RETURN(ModelQueueRulesByRoute rules, ModelQueueRulesV12());
  return ForEachExecution(ctx, tx, [&](const ExecutionRow& row, const ColdRow& cold) -> Error {
    Result<std::string> payload = UpgradeQueueHeaderV12(row.id, row.payload, cold.digest,
                                                        cold.result_json, cold.pending_json, rules);
    if (!payload.ok()) return Errorf("generation execution %s: %w", row.id, payload.error());
    // A payload the rules leave identical is not written. The table needs no rebuild in this step,
    // since only payload values change.
    if (*payload == row.payload) return Error();
    return tx
        .Exec(ctx, "UPDATE generation_plugin_executions SET payload = ? WHERE id = ?", *payload,
              row.id)
        .error();
  });
}

}  // namespace pluvo::repository::migrations
