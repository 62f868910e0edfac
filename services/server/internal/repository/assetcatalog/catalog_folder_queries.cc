// The folder and location reads of the catalog projection, keyset-paged and with long key
// lists split into runs.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/assetcatalog/catalog_projection.h"
#include "services/server/internal/repository/assetcatalog/projection_sql.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::assetcatalog {
namespace {

// Reads the folders, assets and links of one scope by growing a SQL text and its argument list
// side by side, so each added question mark needs its value pushed at the same place in the order.
// The folder lists share one condition that keeps to the directories of a root and takes that root
// as an argument. Lists of folders and records are decoded from the stored payload, while the id
// look-ups scan a single text column into a vector. Nothing is kept between calls: a page goes on
// from the id that the caller hands back.
constexpr size_t kMaxLocationKeys = 4096;
// A statement binds one run of keys and the scope, so at most 401 values; the full 4096 keys take
// eleven runs, ten of 400 and one of 96.
constexpr size_t kLocationKeyRun = 400;

// Zero or a negative limit adds no clause, and the query then returns all its rows. It must be the
// last piece appended, after ORDER BY.
void AppendProjectionLimit(int limit, std::string* sql) {
  if (limit > 0) *sql += " LIMIT " + std::to_string(limit);
}

// Appends to out without clearing it, which lets CatalogLocationIDs collect several runs in one
// vector. The query must select exactly one text column.
Error ScanProjectedIDs(const Context& ctx, sqldb::Handle& db, const std::string& sql,
                       sqldb::Args args, std::vector<std::string>* out) {
  return db.QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) -> Error {
    std::string id;
    PLUVO_TRY(row.Scan(&id));
    out->push_back(std::move(id));
    return Error();
  });
}

}  // namespace

Result<std::vector<domain::CatalogFolder>> CatalogProjection::CatalogFolders(
    const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
    std::string_view parent_path, std::string_view after_id, int limit) const {
  sqldb::Handle& db = *repo_.db();
  const std::string scope_key = scope.Key();
  std::string sql = "SELECT payload FROM library_folders WHERE scope = ? AND parent_path = ? AND " +
                    internal::ProjectionDirectoryFolder(db, "payload");
  sqldb::Args args = sqldb::MakeArgs(scope_key, parent_path, root);
  // The list is sorted by location key first, but the caller holds only an id, so the key of that
  // folder is read before the page is built.
  if (!after_id.empty()) {
    Result<std::string> after_key = db.Get<std::string>(
        ctx, "SELECT location_key FROM library_folders WHERE scope = ? AND id = ?", scope_key,
        after_id);
    if (!after_key.ok()) {
      // A cursor folder that has been deleted, or that belongs to another scope, ends the paging
      // with an error instead of starting again from the first row.
      if (IsRecordNotFound(after_key.error())) return domain::ErrCatalogRecordNotFound;
      return after_key.error();
    }
    // Rows with a greater key follow, and so do rows with the same key and a greater id; without
    // the second half, a page that ends between two equal keys would skip the rest of them. The
    // key is bound twice for this.
    sql += " AND (location_key > ? OR (location_key = ? AND id > ?))";
    args.push_back(sqldb::ToValue(*after_key));
    args.push_back(sqldb::ToValue(*after_key));
    args.push_back(sqldb::ToValue(after_id));
  }
  sql += " ORDER BY location_key, id";
  AppendProjectionLimit(limit, &sql);
  return internal::ProjectedPayloads<domain::CatalogFolder>(ctx, db, sql, std::move(args));
}

Result<std::vector<domain::CatalogFolder>> CatalogProjection::SearchCatalogFolders(
    const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
    std::string_view text, std::string_view after_id, int limit) const {
  sqldb::Handle& db = *repo_.db();
  // Sorting by id alone makes after_id a complete cursor: no look-up is needed, the folder may be
  // gone by now, and an empty after_id lies before all non-empty ids.
  std::string sql = "SELECT payload FROM library_folders WHERE scope = ? AND " +
                    internal::ProjectionDirectoryFolder(db, "payload") + " AND id > ? AND " +
                    internal::ProjectionLike(db, "location_key") + " ORDER BY id";
  AppendProjectionLimit(limit, &sql);
  return internal::ProjectedPayloads<domain::CatalogFolder>(
      ctx, db, sql, sqldb::MakeArgs(scope.Key(), root, after_id, "%" + EscapeLike(text) + "%"));
}

Result<std::vector<std::string>> CatalogProjection::CatalogFolderParents(
    const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
    const std::vector<std::string>& parent_paths, const std::vector<std::string>& hidden) const {
  std::vector<std::string> parents;
  if (parent_paths.empty()) return parents;
  sqldb::Handle& db = *repo_.db();
  // DISTINCT gives a parent once however many children it has. There is no ORDER BY, so callers
  // can't rely on the order of the result.
  std::string sql = "SELECT DISTINCT parent_path FROM library_folders WHERE scope = ? AND " +
                    internal::ProjectionDirectoryFolder(db, "payload") + " AND parent_path IN (" +
                    Placeholders(parent_paths.size()) + ")";
  sqldb::Args args = sqldb::MakeArgs(scope.Key(), root);
  for (const std::string& path : parent_paths) args.push_back(sqldb::ToValue(path));
  // The clause is left out for an empty list, because PostgreSQL does not accept NOT IN with empty
  // parentheses.
  if (!hidden.empty()) {
    sql += " AND id NOT IN (" + Placeholders(hidden.size()) + ")";
    for (const std::string& id : hidden) args.push_back(sqldb::ToValue(id));
  }
  PLUVO_TRY(ScanProjectedIDs(ctx, db, sql, std::move(args), &parents));
  return parents;
}

Result<bool> CatalogProjection::CatalogFolderHasContents(
    const Context& ctx, const domain::CatalogScope& scope,
    const domain::CatalogFolder& folder) const {
  sqldb::Handle& db = *repo_.db();
  const std::string scope_key = scope.Key();
  // The slash keeps siblings out: for library/images the pattern starts with library/images/ and
  // does not match library/images2. It also leaves out the folder's own row.
  const std::string below = EscapeLike(folder.location.Key() + "/") + "%";
  // ProjectLink writes no folder column, so the folder of a link has to be read out of its
  // payload.
  const std::string link_folder = internal::ProjectionOnPostgres(db)
                                      ? "pluvo_json_text(payload, '$.folderId')"
                                      : "json_extract(payload, '$.folderId')";
  // LIMIT 1 inside each subquery stops at the first hit, so each count is 0 or 1 and the sum lies
  // between 0 and 3. The values follow the question marks: scope, id and pattern for assets, scope
  // and pattern for folders, scope and id for links.
  PLUVO_ASSIGN_OR_RETURN(
      int64_t found,
      db.Get<int64_t>(ctx,
                      "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM library_assets WHERE scope = ? "
                      "AND (folder_id = ? OR " +
                          internal::ProjectionLike(db, "location_key") +
                          ") LIMIT 1) a) + (SELECT COUNT(*) FROM (SELECT 1 FROM library_folders "
                          "WHERE scope = ? AND " +
                          internal::ProjectionLike(db, "location_key") +
                          " LIMIT 1) f) + (SELECT COUNT(*) FROM (SELECT 1 FROM "
                          "library_references WHERE scope = ? AND " +
                          link_folder + " = ? LIMIT 1) l)",
                      scope_key, folder.id, below, scope_key, below, scope_key, folder.id));
  return found > 0;
}

Result<CatalogLocationMatches> CatalogProjection::CatalogLocationIDs(
    const Context& ctx, const domain::CatalogScope& scope,
    const std::vector<std::string>& location_keys) const {
  if (location_keys.size() > kMaxLocationKeys) {
    return Errorf("%w: too many location keys", domain::ErrInvalidCatalogData);
  }
  sqldb::Handle& db = *repo_.db();
  const std::string scope_key = scope.Key();
  CatalogLocationMatches matches;
  // For 900 keys the runs start at 0, 400 and 800 and hold 400, 400 and 100 keys. An empty list
  // runs no query and gives empty matches.
  for (size_t start = 0; start < location_keys.size(); start += kLocationKeyRun) {
    const size_t n = std::min(kLocationKeyRun, location_keys.size() - start);
    sqldb::Args keys;
    for (size_t i = start; i < start + n; ++i) keys.push_back(sqldb::ToValue(location_keys[i]));
    const std::string in = " AND location_key IN (" + Placeholders(n) + ")";

    sqldb::Args record_args = sqldb::MakeArgs(scope_key);
    // The keys are copied, not moved, because the folder query below binds the same run again
    // after its own scope.
    record_args.insert(record_args.end(), keys.begin(), keys.end());
    PLUVO_TRY(ScanProjectedIDs(
        ctx, db, "SELECT id FROM library_assets WHERE scope = ? AND status <> 'trashed'" + in,
        std::move(record_args), &matches.record_ids));

    sqldb::Args folder_args = sqldb::MakeArgs(scope_key);
    folder_args.insert(folder_args.end(), keys.begin(), keys.end());
    PLUVO_TRY(ScanProjectedIDs(ctx, db, "SELECT id FROM library_folders WHERE scope = ?" + in,
                               std::move(folder_args), &matches.folder_ids));
  }
  return matches;
}

Result<std::vector<domain::CatalogRecord>> CatalogProjection::CatalogHashCandidates(
    const Context& ctx, const domain::CatalogScope& scope, int limit) const {
  sqldb::Handle& db = *repo_.db();
  const std::string storage_kind = internal::ProjectionOnPostgres(db)
                                       ? "pluvo_json_text(payload, '$.storageKind')"
                                       : "json_extract(payload, '$.storageKind')";
  // There is no cursor: a record leaves this list once its content hash is filled in, so a
  // repeated call starts at the lowest id still without one.
  std::string sql =
      "SELECT payload FROM library_assets WHERE scope = ? AND status = 'ready' AND content_hash "
      "= '' AND " +
      storage_kind + " = 'local' ORDER BY id";
  AppendProjectionLimit(limit, &sql);
  return internal::ProjectedPayloads<domain::CatalogRecord>(ctx, db, sql,
                                                            sqldb::MakeArgs(scope.Key()));
}

}  // namespace pluvo::repository::assetcatalog
