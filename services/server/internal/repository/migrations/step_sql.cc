/*
 * Runs a step's SQL on the transaction it is handed and returns at the first error, leaving the
 * earlier statements for that transaction's owner to roll back.
 */
#include "services/server/internal/repository/migrations/step_sql.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::repository::migrations {

Error ExecObjects(const Context& ctx, sqldb::Handle& tx, const std::vector<SchemaObject>& objects) {
  for (const SchemaObject& o : objects) {
    PLUVO_TRY(tx.Exec(ctx, o.sql).error());
  }
  return Error();
}

std::string QuoteIdentifier(std::string_view name) {
  // A name such as a"b becomes "a""b", so a quote inside it cannot end the identifier early.
  return "\"" + strings::ReplaceAll(name, "\"", "\"\"") + "\"";
}

Error RebuildKeepingRowids(const Context& ctx, sqldb::Handle& tx, const RowidRebuild& rebuild) {
  const std::string columns = strings::JoinStrings(rebuild.columns, ", ");
  const std::string table = QuoteIdentifier(rebuild.table);
  const std::string backup = QuoteIdentifier(rebuild.backup);
  const std::string rowid = QuoteIdentifier(rebuild.rowid_column);
  // The copy must be filled before the table is dropped. It holds the old rowid as an ordinary
  // column, because CREATE TABLE AS numbers its own rows afresh.
  const std::vector<std::string> statements = {
      "CREATE TEMP TABLE " + backup + " AS SELECT rowid AS " + rowid + ", " + columns + " FROM " +
          table,
      "DROP TABLE " + table,
      rebuild.create_sql,
      "INSERT INTO " + table + " (rowid, " + columns + ") SELECT " + rowid + ", " + columns +
          " FROM " + backup + " ORDER BY " + rowid,
      "DROP TABLE temp." + backup,
  };
  for (const std::string& sql : statements) PLUVO_TRY(tx.Exec(ctx, sql).error());
  return Error();
}

}  // namespace pluvo::repository::migrations
