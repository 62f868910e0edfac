// Steps 15→16, 16→17 and 20→21: the table of document snapshots, created at 16 and
// rebuilt at 17 and 21 to accept the next snapshot schema version. Snapshots, versions
// and times are copied without any rewriting.
#include <string>
#include <string_view>
#include <vector>

#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/step_sql.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

constexpr std::string_view kDocumentContents = "document_contents";

// The table's text, accepting the listed snapshot schema versions.
std::string DocumentContentsSQL(std::string_view versions) {
  // A CHECK passes on NULL, and json_extract gives NULL for a missing path, so each JSON test is
  // written to give 0 or 1. IS does that for the format, id and version, and COALESCE does it for
  // IN. A snapshot without schemaVersion gives NULL IN (1, 2), which is NULL, then 0, and the row
  // is refused.
  return "CREATE TABLE document_contents (project_id TEXT NOT NULL, document_id TEXT NOT NULL, "
         "version INTEGER NOT NULL CHECK (version > 0), sort_order INTEGER NOT NULL DEFAULT 0, "
         "snapshot_json TEXT NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT "
         "NULL, PRIMARY KEY (project_id, document_id), FOREIGN KEY (project_id, document_id) "
         "REFERENCES documents(project_id, id) ON DELETE CASCADE, CHECK (json_valid(snapshot_json) "
         "AND json_extract(snapshot_json, '$.format') IS 'quorvel-document' AND "
         "COALESCE(json_extract(snapshot_json, '$.schemaVersion') IN (" +
         std::string(versions) +
         "), 0) AND json_extract(snapshot_json, '$.document.id') IS document_id AND "
         "json_extract(snapshot_json, '$.document.version') IS version))";
}

// Both rebuilds copy by this list, so it has to name every column of the table. Without sort_order
// the copied rows would silently fall back to 0; without any other column the insert would break a
// NOT NULL.
const std::vector<std::string> kColumns = {"project_id", "document_id",   "version",
                                           "sort_order", "snapshot_json", "created_at",
                                           "updated_at"};

// The step to 17 runs this text and DocumentFoldersV17 reports it, so the two cannot drift apart.
// Only project_id is a foreign key: the database does not check that parent_id names an existing
// folder.
constexpr std::string_view kDocumentFoldersSQL =
    "CREATE TABLE document_folders (project_id TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT "
    "NULL, parent_id TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL DEFAULT 0, created_at "
    "DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (project_id, id), FOREIGN KEY "
    "(project_id) REFERENCES projects(id) ON DELETE CASCADE)";

}  // namespace

SchemaObject DocumentContentsV16() {
  return {std::string(kDocumentContents), DocumentContentsSQL("1")};
}
SchemaObject DocumentContentsV17() {
  return {std::string(kDocumentContents), DocumentContentsSQL("1, 2")};
}
// Each list contains the one before it (1, then 1 and 2, then 1, 2 and 3), so a row the old table
// accepted also passes the check of the new one during the copy.
SchemaObject DocumentContentsV21() {
  return {std::string(kDocumentContents), DocumentContentsSQL("1, 2, 3")};
}
SchemaObject DocumentFoldersV17() { return {"document_folders", std::string(kDocumentFoldersSQL)}; }

Error ApplyV15ToV16(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  // The table starts empty; this step copies nothing into it.
  return tx.Exec(ctx, DocumentContentsV16().sql).error();
}

Error ApplyV16ToV17(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  // The plain copy: no foreign key references the table and it has no index of its own.
  std::string columns;
  // The separator goes before every name but the first, giving "project_id, document_id, version"
  // and so on. The same string serves as insert list and select list, which keeps the columns
  // paired.
  for (const std::string& c : kColumns) columns += (columns.empty() ? "" : ", ") + c;
  // CREATE TABLE AS keeps the values but not the constraints, so the side table only holds rows
  // while the real one is dropped and created from its full text. Rowids are not in the column
  // list, so the refilled table assigns its own.
  const std::vector<std::string> statements = {
      "CREATE TABLE document_contents_next AS SELECT " + columns + " FROM document_contents",
      "DROP TABLE document_contents",
      DocumentContentsV17().sql,
      "INSERT INTO document_contents (" + columns + ") SELECT " + columns +
          " FROM document_contents_next",
      "DROP TABLE document_contents_next",
      std::string(kDocumentFoldersSQL),
  };
  // The order of the list matters, and the first error ends the step with the earlier statements
  // already run on tx.
  for (const std::string& sql : statements) PLUVO_TRY(tx.Exec(ctx, sql).error());
  return Error();
}

Error ApplyV20ToV21(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  // The new table differs from the one made at 17 only in the accepted schema versions, so the
  // column list carries over unchanged.
  return RebuildKeepingRowids(ctx, tx,
                              {.table = std::string(kDocumentContents),
                               .backup = "document_contents_v21_backup",
                               .rowid_column = "source_rowid",
                               .columns = kColumns,
                               .create_sql = DocumentContentsV21().sql});
}

}  // namespace pluvo::repository::migrations
