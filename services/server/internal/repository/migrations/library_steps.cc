// Steps 17→18 and 18→19: the upload journal and project assignments of the legacy asset
// library (18), then the independent asset library (19): its own tables, filled from the
// legacy catalog, a project placement for every asset a project uses, and the five
// relation tables pointed at library_assets. The legacy rows stay as they are; files on
// disk and document snapshots are never rewritten.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/row.h"
#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/frozen_files.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/step_sql.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

// LibrarySchemaV19 leaves the text of these tables alone. The step to 19 does not rebuild them, so
// asset_library_uploads and asset_library_projects still reference assets in a migrated database,
// and the expected text has to say the same.
constexpr std::string_view kLegacyTables[] = {
    "assets",
    "asset_catalog_records",
    "asset_catalog_folders",
    "asset_catalog_links",
    "asset_catalog_scopes",
    "asset_library_uploads",
    "asset_library_projects",
};

// Rebuilt in this order, and each one must exist or the step fails. LibrarySchemaV19 rewrites the
// references of every object outside kLegacyTables, so a table that references assets has to be in
// one list or the other; otherwise the expected schema and the migrated database differ.
constexpr std::string_view kRelationTables[] = {
    "generation_list_assets",   "generation_task_assets",  "generation_task_references",
    "project_reference_assets", "project_selected_assets",
};

// An upload is incomplete when its asset row or its catalog record is missing; one that lacks both
// still counts once.
constexpr std::string_view kCountIncompleteUploads =
    "SELECT COUNT(*) FROM asset_library_uploads u WHERE NOT EXISTS (SELECT 1 FROM assets a WHERE "
    "a.id = u.asset_id) OR NOT EXISTS (SELECT 1 FROM asset_catalog_records r WHERE r.id = "
    "u.asset_id)";

// Only assets uploaded through the library were database-managed; the others are kept
// read-only.
constexpr std::string_view kCopyIdentities =
    "INSERT INTO library_assets (id, project_id, kind, content_hash, filename, mime_type, "
    "size_bytes, rel_path, url, poster_rel_path, poster_url, width, height, duration_seconds, "
    "palette_color, palette_version, source, source_url, metadata_status, storage_status, "
    "created_at, updated_at, archived) SELECT id, project_id, kind, content_hash, filename, "
    "mime_type, size_bytes, rel_path, url, poster_rel_path, poster_url, width, height, "
    "duration_seconds, palette_color, palette_version, source, source_url, metadata_status, "
    "storage_status, created_at, updated_at, CASE WHEN EXISTS (SELECT 1 FROM asset_library_uploads "
    "u WHERE u.asset_id = assets.id) THEN 0 ELSE 1 END FROM assets";

// The catalog record's value where there is one, else what the asset itself tells; a
// historical asset gets only the fields that resolve its identity.
constexpr std::string_view kFillCatalogColumns =
    "UPDATE library_assets SET "
    "scope = COALESCE((SELECT r.scope FROM asset_catalog_records r WHERE r.id = "
    "library_assets.id), "
    "CASE WHEN project_id IS NULL OR project_id = '' THEN 'workspace:historical' ELSE 'project:' "
    "|| project_id END), "
    "location_key = COALESCE((SELECT r.location_key FROM asset_catalog_records r WHERE r.id = "
    "library_assets.id), rel_path), "
    "revision = COALESCE((SELECT r.revision FROM asset_catalog_records r WHERE r.id = "
    "library_assets.id), 1), "
    "folder_id = COALESCE((SELECT r.folder_id FROM asset_catalog_records r WHERE r.id = "
    "library_assets.id), ''), "
    "status = COALESCE((SELECT r.status FROM asset_catalog_records r WHERE r.id = "
    "library_assets.id), storage_status), "
    "created_at_sort = COALESCE((SELECT r.created_at_sort FROM asset_catalog_records r WHERE r.id "
    "= library_assets.id), created_at), "
    "updated_at_sort = COALESCE((SELECT r.updated_at_sort FROM asset_catalog_records r WHERE r.id "
    "= library_assets.id), updated_at), "
    "payload = COALESCE((SELECT r.payload FROM asset_catalog_records r WHERE r.id = "
    "library_assets.id), json_object('schemaVersion', 1, 'revision', 1, 'id', id, 'scope', "
    "json_object('kind', CASE WHEN project_id IS NULL OR project_id = '' THEN 'workspace' ELSE "
    "'project' END, 'id', CASE WHEN project_id IS NULL OR project_id = '' THEN 'historical' ELSE "
    "project_id END), 'storageKind', CASE WHEN rel_path = '' THEN 'linked' ELSE 'local' END, "
    "'kind', kind, 'filename', filename, 'mimeType', mime_type, 'sizeBytes', size_bytes, 'url', "
    "url, 'thumbnailUrl', poster_url, 'contentHash', content_hash, 'status', storage_status, "
    "'createdAt', created_at, 'updatedAt', updated_at))";

// Placements (project, asset) from every place a project uses an asset, in this order;
// only assets present in the library count, and existing pairs are kept.
std::string AddPlacements(std::string_view source) {
  // DISTINCT removes repeats within one source, and NOT EXISTS skips pairs that an earlier
  // statement added. An asset that a project both references and has selected is placed by the
  // first of the two statements and skipped by the second. The source query must name its columns
  // project_id and asset_id; the time comes from the library asset, not from the relation.
  return "INSERT INTO library_project_assets (project_id, asset_id, created_at) SELECT DISTINCT "
         "src.project_id, src.asset_id, la.created_at FROM (" +
         std::string(source) +
         ") src JOIN library_assets la ON la.id = src.asset_id WHERE NOT EXISTS (SELECT 1 FROM "
         "library_project_assets x WHERE x.project_id = src.project_id AND x.asset_id = "
         "src.asset_id)";
}

// Runs in list order once library_assets is filled, because every AddPlacements statement joins
// it. The plain copy of asset_library_projects has no check for existing pairs, so it comes before
// the derived placements, and its pairs keep their own created_at. A scope at revision 7 enters
// library_revisions at 8. The document source takes only the text entries of assetIds, so numbers
// or nulls in that array are passed over.
const std::vector<std::string>& LibraryDataStatements() {
  static const std::vector<std::string> statements = {
      // The category folders; other catalog folders are not copied.
      "INSERT INTO library_folders (id, scope, location_key, revision, parent_path, payload) "
      "SELECT id, scope, location_key, revision, parent_path, payload FROM asset_catalog_folders "
      "WHERE json_extract(payload, '$.virtual') = 1",
      "INSERT INTO library_references (removed, resource_type, id, scope, kind, owner_id, "
      "revision, asset_id, resolved, payload) SELECT removed, resource_type, id, scope, kind, "
      "owner_id, revision, asset_id, resolved, payload FROM asset_catalog_links",
      "INSERT INTO library_revisions (scope, revision) SELECT scope, revision + 1 FROM "
      "asset_catalog_scopes",
      "INSERT INTO library_imports (operation_id, asset_id, request_hash, project_id, created_at) "
      "SELECT operation_id, asset_id, request_hash, project_id, created_at FROM "
      "asset_library_uploads",
      "INSERT INTO library_project_assets (project_id, asset_id, created_at) SELECT project_id, "
      "asset_id, created_at FROM asset_library_projects",
      AddPlacements("SELECT a.project_id AS project_id, a.id AS asset_id FROM library_assets a "
                    "WHERE a.project_id IS NOT NULL AND a.project_id <> '' AND EXISTS (SELECT 1 "
                    "FROM projects p WHERE p.id = a.project_id)"),
      AddPlacements("SELECT project_id, asset_id FROM project_reference_assets"),
      AddPlacements("SELECT project_id, asset_id FROM project_selected_assets"),
      AddPlacements("SELECT project_id, asset_id FROM generation_list_assets"),
      AddPlacements("SELECT t.project_id AS project_id, r.asset_id AS asset_id FROM "
                    "generation_task_references r JOIN generation_tasks t ON t.id = r.task_id "
                    "WHERE t.project_id IS NOT NULL AND t.project_id <> '' AND r.asset_id IS NOT "
                    "NULL"),
      AddPlacements("SELECT t.project_id AS project_id, g.asset_id AS asset_id FROM "
                    "generation_task_assets g JOIN generation_tasks t ON t.id = g.task_id WHERE "
                    "t.project_id IS NOT NULL AND t.project_id <> ''"),
      AddPlacements("SELECT d.project_id AS project_id, j.value AS asset_id FROM "
                    "document_contents d, json_each(d.snapshot_json, '$.document.assetIds') j "
                    "WHERE j.type = 'text'"),
  };
  return statements;
}

// One row of sqlite_master. For an index or trigger tbl_name is the table it belongs to; for a
// table it is the table's own name.
struct StoredObject {
  std::string name;
  std::string sql;
  std::string type;
  std::string tbl_name;
  static auto SqlColumns() {
    return std::make_tuple(
        sqldb::Col("name", &StoredObject::name), sqldb::Col("sql", &StoredObject::sql),
        sqldb::Col("type", &StoredObject::type), sqldb::Col("tbl_name", &StoredObject::tbl_name));
  }
};

// Rebuilds one relation table so that its foreign key points at library_assets. It works from the
// stored list, which has to be read before the rebuild: dropping a table in SQLite also removes
// its indexes and triggers from sqlite_master, and their text could no longer be found there.
Error RetargetTable(const Context& ctx, sqldb::Handle& tx, const std::vector<StoredObject>& stored,
                    std::string_view table) {
  const StoredObject* create = nullptr;
  for (const StoredObject& o : stored) {
    if (o.type == "table" && o.name == table) create = &o;
  }
  if (create == nullptr) return Errorf("missing asset relation table %s", table);
  // The lambda gives the column query and the rebuild one shared error prefix, since the macro
  // inside returns from the lambda and not from RetargetTable.
  Error err = [&]() -> Error {
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<std::string> names,
        tx.Select<std::string>(ctx, "SELECT name FROM pragma_table_info(?) ORDER BY cid", table));
    std::vector<std::string> columns;
    for (const std::string& name : names) columns.push_back(QuoteIdentifier(name));
    // The new table uses the database's own CREATE text with nothing but the reference target
    // changed, so its columns and other constraints stay as they were. The backup name differs per
    // table, for example library_v19_backup_project_selected_assets.
    return RebuildKeepingRowids(ctx, tx,
                                {.table = std::string(table),
                                 .backup = "library_v19_backup_" + std::string(table),
                                 .rowid_column = "library_rowid",
                                 .columns = columns,
                                 .create_sql = LibraryReferences19(create->sql)});
  }();
  if (err) return Errorf("retargeting %s: %w", table, err);
  // The table's indexes and triggers went with it; they come back with their stored text.
  for (const StoredObject& o : stored) {
    // The type test matters because the table's own row also has tbl_name equal to the table;
    // without it the old CREATE TABLE would run again.
    if (o.tbl_name != table || (o.type != "index" && o.type != "trigger")) continue;
    PLUVO_TRY(tx.Exec(ctx, o.sql).error());
  }
  return Error();
}

// Reads the stored objects once, ahead of the first rebuild. Indexes that SQLite makes for PRIMARY
// KEY and UNIQUE have no SQL text and are left out; they come back with the CREATE TABLE itself.
Error RetargetLibraryForeignKeys19(const Context& ctx, sqldb::Handle& tx) {
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<StoredObject> stored,
      tx.Select<StoredObject>(ctx,
                              "SELECT name, sql, type, tbl_name FROM sqlite_master WHERE sql IS "
                              "NOT NULL AND name NOT LIKE 'sqlite_%' ORDER BY name"));
  for (std::string_view table : kRelationTables) PLUVO_TRY(RetargetTable(ctx, tx, stored, table));
  return Error();
}

bool IsLegacyTable(std::string_view name) {
  for (std::string_view legacy : kLegacyTables) {
    if (legacy == name) return true;
  }
  return false;
}

}  // namespace

// ApplyV17ToV18 executes these texts as they stand. The UNIQUE asset_id allows one upload per
// asset, and deleting an asset removes its upload and its project assignments.
std::vector<SchemaObject> AssetLibraryObjectsV18() {
  return {
      {"asset_library_uploads",
       "CREATE TABLE asset_library_uploads (operation_id TEXT NOT NULL PRIMARY KEY, asset_id TEXT "
       "NOT NULL UNIQUE REFERENCES assets(id) ON DELETE CASCADE, request_hash TEXT NOT NULL, "
       "project_id TEXT NOT NULL DEFAULT '', created_at DATETIME NOT NULL)"},
      {"asset_library_projects",
       "CREATE TABLE asset_library_projects (project_id TEXT NOT NULL REFERENCES projects(id) ON "
       "DELETE CASCADE, asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE, "
       "created_at DATETIME NOT NULL, PRIMARY KEY (project_id, asset_id))"},
  };
}

// Handles the backquoted and the bare spelling. The closing backquote and the parenthesis end the
// name, so a longer name such as assets_old is not touched. Text already pointing at
// library_assets matches neither pattern, which makes a second call harmless.
std::string LibraryReferences19(std::string_view statement) {
  std::string out =
      strings::ReplaceAll(statement, "REFERENCES `assets`", "REFERENCES `library_assets`");
  return strings::ReplaceAll(out, "REFERENCES assets(", "REFERENCES library_assets(");
}

// The expected-schema counterpart of ApplyV18ToV19: it has to describe what that step leaves
// behind, so a change to one needs the same change in the other. Indexes of legacy tables are not
// in kLegacyTables, but their text passes through unchanged as long as it holds no reference to
// assets.
Result<std::vector<SchemaObject>> LibrarySchemaV19(std::vector<SchemaObject> objects) {
  for (SchemaObject& o : objects) {
    if (!IsLegacyTable(o.name)) o.sql = LibraryReferences19(o.sql);
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> library, LibrarySchema19());
  for (SchemaObject& o : library) objects.push_back(std::move(o));
  return objects;
}

Error ApplyV17ToV18(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  // A role without workspace tables succeeds here with nothing executed; an error from the role
  // check itself is returned above.
  if (!runs) return Error();
  return ExecObjects(ctx, tx, AssetLibraryObjectsV18());
}

// Each stage needs the one before it: the tables, the asset rows, their catalog columns, the data
// that joins them, and last the foreign keys that point at them. Nothing is rolled back here, so
// after a failure midway the statements already run remain in tx for the caller to undo.
Error ApplyV18ToV19(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  PLUVO_ASSIGN_OR_RETURN(int64_t incomplete, tx.Get<int64_t>(ctx, kCountIncompleteUploads));
  // Checked before the first write. Past this point an upload without a catalog record would be
  // given the fallback values of kFillCatalogColumns as if it were a historical asset.
  if (incomplete != 0) {
    return Errorf("cannot migrate %d incomplete library uploads; original database preserved",
                  incomplete);
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> library, LibrarySchema19());
  for (const SchemaObject& o : library) {
    if (Error err = tx.Exec(ctx, o.sql).error()) return Errorf("creating %s: %w", o.name, err);
  }
  // Leaves scope, location_key, payload and the other catalog columns unset; the UPDATE that
  // follows fills them and needs these rows to exist.
  if (Error err = tx.Exec(ctx, kCopyIdentities).error()) {
    return Errorf("copying library identities: %w", err);
  }
  // Has no WHERE, so it covers every copied asset. One without a catalog record in project p1 gets
  // scope 'project:p1', revision 1 and its rel_path as location_key; with a null or empty project
  // the scope is 'workspace:historical'. COALESCE also falls back when the record exists but holds
  // NULL in that column.
  PLUVO_TRY(tx.Exec(ctx, kFillCatalogColumns).error());
  for (const std::string& sql : LibraryDataStatements()) {
    if (Error err = tx.Exec(ctx, sql).error()) return Errorf("migrating library data: %w", err);
  }
  return RetargetLibraryForeignKeys19(ctx, tx);
}

}  // namespace pluvo::repository::migrations
