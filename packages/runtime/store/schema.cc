/*
 * Creates the state database's schema, checks an existing one, and builds a new state file. One
 * table of SQL texts serves both ways: PrepareSchema runs the texts on an empty database and
 * otherwise has VerifySchema compare them with what SQLite has stored. BuildStoreFile opens a file
 * through ConnectionString and runs PrepareSchema in a transaction, as Store::Open does, so both
 * paths end in the same schema.
 */
#include "packages/runtime/store/schema.h"

#include <array>
#include <optional>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/runtime/store/store.h"
#include "packages/sqldb/row.h"
#include "packages/sqldb/sqlite_driver.h"
#include "packages/sqldb/sqlite_uri.h"

namespace pluvo::runtime::store::internal {
namespace {

// Written to the single row of schema_metadata and read back by VerifySchema. The CHECK in that
// table's definition repeats the text, so the two must change together.
constexpr std::string_view kRole = "quorvel-runtime";

// SQLite keeps the text of a CREATE statement in sqlite_master, so sql is both the statement to
// run and the value to compare. Entries run in order: an index must come after its table.
struct SchemaObject {
  std::string_view name;
  std::string_view sql;
};

// The stored definitions are compared with these texts character for character.
constexpr std::array<SchemaObject, 5> kSchema = {{
    {"schema_metadata",
     "CREATE TABLE schema_metadata (\n"
     "\t\tid INTEGER PRIMARY KEY CHECK (id = 1),\n"
     "\t\trole TEXT NOT NULL CHECK (role = 'quorvel-runtime')\n"
     "\t)"},
    {"projects",
     "CREATE TABLE projects (\n"
     "\t\tid TEXT PRIMARY KEY NOT NULL CHECK (length(trim(id)) > 0),\n"
     "\t\trepository TEXT NOT NULL,\n"
     "\t\trevision TEXT NOT NULL,\n"
     "\t\tecosystem TEXT NOT NULL,\n"
     "\t\tstate TEXT NOT NULL CHECK (state IN ('installing', 'ready', 'failed')),\n"
     "\t\trelative_dir TEXT NOT NULL CHECK (length(relative_dir) > 0),\n"
     "\t\tdata_relative_dir TEXT NOT NULL CHECK (length(data_relative_dir) > 0),\n"
     "\t\tspec_json BLOB NOT NULL CHECK (json_valid(spec_json) AND json_type(spec_json) = "
     "'object'),\n"
     "\t\tinstalled_at_ms INTEGER NOT NULL CHECK (installed_at_ms >= 0)\n"
     "\t)"},
    {"services",
     "CREATE TABLE services (\n"
     "\t\tid TEXT PRIMARY KEY NOT NULL CHECK (length(trim(id)) > 0),\n"
     "\t\tproject_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,\n"
     "\t\ttarget TEXT NOT NULL CHECK (length(trim(target)) > 0),\n"
     "\t\tstate TEXT NOT NULL CHECK (state IN ('starting', 'running', 'stopped', 'failed', "
     "'interrupted')),\n"
     "\t\tpid INTEGER NOT NULL DEFAULT 0 CHECK (pid >= 0),\n"
     "\t\trelative_dir TEXT NOT NULL CHECK (length(relative_dir) > 0),\n"
     "\t\tendpoints_json BLOB NOT NULL CHECK (json_valid(endpoints_json) AND "
     "json_type(endpoints_json) = 'object'),\n"
     "\t\tstarted_at_ms INTEGER NOT NULL CHECK (started_at_ms >= 0),\n"
     "\t\tstopped_at_ms INTEGER NOT NULL DEFAULT 0 CHECK (stopped_at_ms >= 0),\n"
     "\t\terror TEXT NOT NULL DEFAULT ''\n"
     "\t)"},
    {"services_project_id", "CREATE INDEX services_project_id ON services(project_id)"},
    {"services_active",
     "CREATE INDEX services_active ON services(id) WHERE state IN ('starting', 'running')"},
}};

// Names starting with sqlite_ belong to SQLite itself, such as the automatic indexes behind the
// TEXT primary keys; counting them would upset the comparison with kSchema.
constexpr std::string_view kObjectsQuery =
    "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name";

std::string_view TrimBlanks(std::string_view text) { return strings::Trim(text, " \t\n"); }

Error VerifySchema(const Context& ctx, sqldb::Handle& tx) {
  size_t objects = 0;
  PLUVO_TRY(tx.ForEach(ctx, kObjectsQuery, [&](const sqldb::Row& row) -> Error {
    std::string name;
    std::optional<std::string> sql;
    PLUVO_TRY(row.Scan(&name, &sql));
    const SchemaObject* expected = nullptr;
    for (const SchemaObject& object : kSchema) {
      if (object.name == name) expected = &object;
    }
    // Only blanks at the two ends are forgiven; a changed space inside a definition fails. An
    // object without SQL text compares as empty and so fails too.
    if (expected == nullptr || TrimBlanks(sql.value_or("")) != TrimBlanks(expected->sql)) {
      return Errorf("unexpected definition for %s", name);
    }
    ++objects;
    return Error();
  }));
  // An unknown name has already failed above, so reaching the full count of 5 means that nothing
  // is missing.
  if (objects != kSchema.size()) return Error("incomplete schema");
  // Read only after the definitions have matched, so the table is known to exist. A missing row
  // counts as a wrong role, while other query errors are returned as they are.
  Result<std::string> role =
      tx.Get<std::string>(ctx, "SELECT role FROM schema_metadata WHERE id = 1");
  if (!role.ok() && !Is(role.error(), sqldb::ErrRecordNotFound())) return role.error();
  if (!role.ok() || *role != kRole) return Error("wrong database role");
  return Error();
}

}  // namespace

Error PrepareSchema(const Context& ctx, sqldb::Handle& tx) {
  PLUVO_ASSIGN_OR_RETURN(int64_t version, tx.Get<int64_t>(ctx, "PRAGMA user_version"));
  PLUVO_ASSIGN_OR_RETURN(
      int64_t objects,
      tx.Get<int64_t>(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"));
  // Both must be 0 for the database to count as new. One with version 0 that already holds objects
  // goes on to the checks below, and no table is created in it.
  if (version == 0 && objects == 0) {
    for (const SchemaObject& object : kSchema) {
      if (Error err = tx.Exec(ctx, object.sql).error()) {
        return Errorf("initialize Runtime state schema: %w", err);
      }
    }
    PLUVO_TRY(tx.Exec(ctx, "INSERT INTO schema_metadata (id, role) VALUES (1, ?)", kRole).error());
    return tx.Exec(ctx, Sprintf("PRAGMA user_version = %d", kSchemaVersion)).error();
  }
  if (version != kSchemaVersion) {
    return Errorf(
        "unsupported Runtime state schema version %d (expected %d); an identified migration "
        "path is required; original data is preserved",
        version, kSchemaVersion);
  }
  if (Error err = VerifySchema(ctx, tx)) {
    return Errorf("unsupported Runtime state schema: %w; original data is preserved", err);
  }
  return Error();
}

Result<std::string> ConnectionString(std::string_view path) {
  // SQLite sets foreign_keys for each connection, and the cascade from projects to services
  // depends on it. The busy timeout is in milliseconds, so a locked database is retried for up to
  // 5 seconds.
  constexpr std::string_view kPragmas =
      "?_pragma=foreign_keys(1)&_pragma=busy_timeout(5000)&_pragma=synchronous(FULL)";
  // Handled before Abs, which would turn the name into the path of an ordinary file.
  if (path == ":memory:") return "file::memory:" + std::string(kPragmas);
  Result<std::string> absolute = filepath::Abs(path);
  if (!absolute.ok()) return Errorf("open Runtime state database: %w", absolute.error());
  return "file://" + sqldb::EscapeURIPath(*absolute) + std::string(kPragmas);
}

Error BuildStoreFile(const std::string& path) {
  PLUVO_ASSIGN_OR_RETURN(std::string connection, ConnectionString(path));
  // Nothing is synced: what is built is copied, never relied on where it is.
  PLUVO_ASSIGN_OR_RETURN(
      std::unique_ptr<sqldb::Driver> driver,
      sqldb::NewSQLiteDriver(connection + "&_pragma=synchronous(OFF)&_pragma=journal_mode(WAL)"));
  // With one connection allowed, the close at the end is the last one, which the folding of the
  // log relies on.
  std::shared_ptr<sqldb::DB> db =
      sqldb::DB::Open(std::move(driver), {.max_open = 1, .max_idle = 1});
  const Context ctx = Context::Background();
  // The error is held, not returned at once, so that the database is closed after a failed build
  // too.
  Error built = db->Transaction(ctx, [&](sqldb::Handle& tx) { return PrepareSchema(ctx, tx); });
  // The last connection's close folds the log into the file and removes it.
  return Join(built, db->Close());
}

}  // namespace pluvo::runtime::store::internal
