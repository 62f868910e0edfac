/*
 * Answers lookups of one asset row, its decoded record or a scope's counters, and supplies two
 * steps that a write transaction wraps around its own statements. An account-bound copy carries
 * the account condition into the asset query and the project check; LibraryRecord builds on
 * LibraryAsset, and both revision reads end in ScopeRevisionsIn. In a write, ProjectWritable goes
 * before the rows it protects and BumpLibraryRevision after the rows the counter covers, both on
 * the caller's transaction handle rather than on db_.
 */
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"

#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/assetcatalog/rows.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::assetcatalog {
namespace {

// Exchanges only the no-row error, so a caller can still tell an absent or invisible row from a
// failing database.
Error NotFoundAsCatalog(const Error& err) {
  return IsRecordNotFound(err) ? domain::ErrCatalogRecordNotFound : err;
}

}  // namespace

AssetCatalogRepository::AssetCatalogRepository(std::shared_ptr<sqldb::Handle> db)
    : db_(std::move(db)) {}

AssetCatalogRepository AssetCatalogRepository::ForAccount(std::string_view account_id) const {
  // The copy shares the database handle and this object stays unchanged, so one repository can
  // serve many accounts.
  AssetCatalogRepository copy = *this;
  copy.account_id_ = std::string(strings::TrimSpace(account_id));
  // Set even when the trimmed id is empty: the flag, not the text, decides whether the condition
  // is added. An id of "  " therefore gives a copy that matches no row, not one that sees them
  // all.
  copy.account_scoped_ = true;
  return copy;
}

// Appends with AND, so the statement must already have a WHERE clause. The alias becomes part of
// the SQL text and must be a fixed name from the code.
void AssetCatalogRepository::AppendAccount(std::string_view alias, std::string* sql,
                                           sqldb::Args* args) const {
  if (!account_scoped_) return;
  const std::string column = std::string(alias) + ".owner_account_id";
  // The second test keeps rows without an owner from matching an empty account id.
  sql->append(" AND " + column + " = ? AND " + column + " <> ''");
  args->push_back(sqldb::ToValue(account_id_));
}

Result<AssetModel> AssetCatalogRepository::LibraryAsset(const Context& ctx,
                                                        std::string_view asset_id,
                                                        std::string_view project_id) const {
  std::string sql =
      "SELECT " + ColumnList<AssetModel>("a") + " FROM library_assets a WHERE a.id = ?";
  // Arguments follow the order of the placeholders: asset id, then the account if bound, then the
  // project if given.
  sqldb::Args args = sqldb::MakeArgs(asset_id);
  AppendAccount("a", &sql, &args);
  if (!project_id.empty()) {
    sql +=
        " AND EXISTS (SELECT 1 FROM library_project_assets l WHERE l.project_id = ? AND "
        "l.asset_id = a.id)";
    args.push_back(sqldb::ToValue(project_id));
  }
  Result<AssetModel> row = GetArgs<AssetModel>(ctx, *db_, sql, std::move(args));
  if (!row.ok()) return NotFoundAsCatalog(row.error());
  return row;
}

Result<domain::CatalogRecord> AssetCatalogRepository::LibraryRecord(
    const Context& ctx, std::string_view asset_id, std::string_view project_id) const {
  PLUVO_ASSIGN_OR_RETURN(AssetModel row, LibraryAsset(ctx, asset_id, project_id));
  domain::CatalogRecord record;
  if (Error err = json::Unmarshal(row.payload, &record)) {
    return Errorf("%w: stored record %s: %w", domain::ErrInvalidCatalogData, row.id, err);
  }
  // Older and equal schema versions pass; a newer one is refused, since its payload may mean
  // something this code does not know.
  if (record.schema_version > domain::kCatalogSchemaVersion) {
    return domain::ErrUnsupportedCatalogVersion;
  }
  record.database_managed = !row.archived;
  if (!project_id.empty()) {
    // A separate statement from the row read above, so a link removed in between shows up here as
    // a missing row and not as an empty folder.
    Result<std::string> folder = db_->Get<std::string>(
        ctx, "SELECT folder_id FROM library_project_assets WHERE project_id = ? AND asset_id = ?",
        project_id, row.id);
    if (!folder.ok()) return NotFoundAsCatalog(folder.error());
    record.folder_id = *folder;
  }
  return record;
}

Result<int64_t> AssetCatalogRepository::LibraryRevision(const Context& ctx,
                                                        const domain::CatalogScope& scope) const {
  PLUVO_ASSIGN_OR_RETURN(ScopeRevisions revisions, LibraryRevisions(ctx, scope));
  return revisions.revision;
}

Result<ScopeRevisions> AssetCatalogRepository::LibraryRevisions(
    const Context& ctx, const domain::CatalogScope& scope) const {
  return ScopeRevisionsIn(ctx, *db_, scope);
}

Result<ScopeRevisions> AssetCatalogRepository::ScopeRevisionsIn(
    const Context& ctx, sqldb::Handle& db, const domain::CatalogScope& scope) const {
  Result<CatalogScopeRow> row = db.Get<CatalogScopeRow>(
      ctx, "SELECT scope, revision, metadata_revisions FROM library_revisions WHERE scope = ?",
      scope.Key());
  if (!row.ok()) {
    if (IsRecordNotFound(row.error())) return ScopeRevisions{};
    return row.error();
  }
  const int64_t revision = row->revision.value_or(0);
  // With revision 12 and 3 metadata moves the listing revision is 9. A metadata-only move raises
  // both numbers, 13 - 4, and leaves it at 9.
  return ScopeRevisions{revision, revision - row->metadata_revisions};
}

Error AssetCatalogRepository::ProjectWritable(const Context& ctx, sqldb::Handle& tx,
                                              std::string_view project_id) const {
  if (project_id.empty()) return Error();
  if (account_scoped_) {
    PLUVO_ASSIGN_OR_RETURN(
        int64_t owned,
        tx.Get<int64_t>(ctx,
                        "SELECT COUNT(*) FROM projects WHERE id = ? AND owner_account_id = ? AND "
                        "owner_account_id <> ''",
                        project_id, account_id_));
    // The count is 0 both for an unknown project and for one of another account, so the answer
    // does not reveal which it was.
    if (owned != 1) return domain::ErrCatalogRecordNotFound;
  }
  // The project row is locked so that a trash or archive cannot slip in before the
  // caller's writes commit.
  const std::string sql = "SELECT storage_mode, status FROM projects WHERE id = ?" +
                          std::string(internal::ForUpdate(tx));
  std::string storage_mode, status;
  bool found = false;
  PLUVO_TRY(tx.ForEach(
      ctx, sql,
      [&](const sqldb::Row& row) -> Error {
        found = true;
        return row.Scan(&storage_mode, &status);
      },
      project_id));
  // No matching row means the callback never ran; for an unbound repository this is the check that
  // catches an unknown project id.
  if (!found) return domain::ErrCatalogRecordNotFound;
  // A blank stored status reads as active, as everywhere else in the registry.
  if (status.empty()) status = "active";
  if (storage_mode != projects::kStorageModeDocumentDB || status != "active") {
    return domain::ErrLegacyProjectReadOnly;
  }
  return Error();
}

// One upsert does the read and the write, so no separate lookup can go stale: no row becomes 1, a
// NULL counter becomes 1, and 7 becomes 8. The metadata count is left alone, so the listing
// revision rises as well.
Error AssetCatalogRepository::BumpLibraryRevision(const Context& ctx, sqldb::Handle& tx,
                                                  const domain::CatalogScope& scope) const {
  return tx
      .Exec(ctx,
            "INSERT INTO library_revisions (scope, revision) VALUES (?, 1) ON CONFLICT (scope) "
            "DO UPDATE SET revision = COALESCE(library_revisions.revision, 0) + 1",
            scope.Key())
      .error();
}

}  // namespace pluvo::repository::assetcatalog
