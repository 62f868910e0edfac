// The record edit, project link and managed-asset rules of the library.
#include <string>
#include <utility>

#include "packages/base/json.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/assetcatalog/rows.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::assetcatalog {
namespace {

// Folders of a project are stored under this key, apart from the folders of the library scope
// itself.
std::string ProjectScopeKey(std::string_view project_id) {
  return domain::CatalogScope{std::string(domain::kCatalogScopeProject), std::string(project_id)}
      .Key();
}

}  // namespace

// Succeeds only for an asset that lies in the scope, has an import row and passes the account
// filter; with a project id it must also be linked to that project. All conditions sit in one
// COUNT, so the caller learns that the asset does not qualify but not which condition failed.
Error AssetCatalogRepository::LibraryManaged(const Context& ctx, sqldb::Handle& tx,
                                             const domain::CatalogScope& scope,
                                             std::string_view asset_id,
                                             std::string_view project_id) const {
  std::string sql =
      "SELECT COUNT(*) FROM library_assets a WHERE a.scope = ? AND a.id = ? AND EXISTS (SELECT 1 "
      "FROM library_imports i WHERE i.asset_id = a.id)";
  sqldb::Args args = sqldb::MakeArgs(scope.Key(), asset_id);
  // Arguments are bound by position, so each clause must be appended to sql in the same order as
  // its values to args.
  AppendAccount("a", &sql, &args);
  if (!project_id.empty()) {
    sql +=
        " AND EXISTS (SELECT 1 FROM library_project_assets l WHERE l.project_id = ? AND "
        "l.asset_id = a.id)";
    args.push_back(sqldb::ToValue(project_id));
  }
  PLUVO_ASSIGN_OR_RETURN(int64_t managed, GetArgs<int64_t>(ctx, tx, sql, std::move(args)));
  if (managed == 1) return Error();
  // A repository bound to an account answers "not found" whether the asset is missing, belongs to
  // someone else or was not imported.
  return account_scoped_ ? domain::ErrCatalogRecordNotFound : domain::ErrAssetLibraryReadOnly;
}

Error AssetCatalogRepository::SaveLibraryRecord(const Context& ctx, std::string_view project_id,
                                                int64_t expected_revision,
                                                domain::CatalogRecord record) const {
  return Transaction(ctx, *db_, [&, record](sqldb::Handle& tx) mutable -> Error {
    PLUVO_TRY(ProjectWritable(ctx, tx, project_id));
    PLUVO_TRY(LibraryManaged(ctx, tx, record.scope, record.id, project_id));
    const std::string sql =
        "SELECT revision, payload FROM library_assets WHERE id = ? AND "
        "scope = ?" +
        std::string(internal::ForUpdate(tx));
    int64_t stored_revision = 0;
    std::string stored_payload;
    // ForEach does not call back when there is no row, so a flag tells a missing record from one
    // whose revision is 0.
    bool found = false;
    PLUVO_TRY(tx.ForEach(
        ctx, sql,
        [&](const sqldb::Row& row) -> Error {
          found = true;
          return row.Scan(&stored_revision, &stored_payload);
        },
        record.id, record.scope.Key()));
    if (!found) return domain::ErrCatalogRecordNotFound;
    // This runs before the revision check, so trashing an asset that is still in use reports the
    // use even when the caller's revision is stale.
    if (record.status == domain::kCatalogStatusTrashed) {
      PLUVO_TRY(RequireLibraryUnused(ctx, tx, record.id, ""));
    }
    // The edit must be based on the stored state: a caller that read revision 4 gets a conflict
    // once the row stands at 5. Nothing has been written up to here.
    if (expected_revision != stored_revision) return domain::ErrCatalogConflict;

    domain::CatalogRecord stored;
    if (Error err = json::Unmarshal(stored_payload, &stored)) {
      return Errorf("%w: stored record %s: %w", domain::ErrInvalidCatalogData, record.id, err);
    }
    // Covers are the metadata queue's: an edit never changes them.
    record.thumbnail_url = stored.thumbnail_url;
    record.cover = stored.cover;

    // A project edit chooses among the project's own folders, a plain library edit among those of
    // the record's scope. An empty folder id means no folder and needs no lookup.
    const std::string folder_scope =
        project_id.empty() ? record.scope.Key() : ProjectScopeKey(project_id);
    if (!record.folder_id.empty()) {
      PLUVO_ASSIGN_OR_RETURN(
          int64_t folders,
          tx.Get<int64_t>(ctx,
                          "SELECT COUNT(*) FROM library_folders WHERE id = ? AND scope = ? AND " +
                              internal::VirtualFolderCondition(tx, "payload"),
                          record.folder_id, folder_scope));
      if (folders != 1) return domain::ErrCatalogRecordNotFound;
    }
    if (!project_id.empty()) {
      PLUVO_TRY(tx.Exec(ctx,
                        "UPDATE library_project_assets SET folder_id = ? WHERE project_id = ? AND "
                        "asset_id = ?",
                        record.folder_id, project_id, record.id)
                    .error());
      // The project view places the asset only in its link; the record keeps its own folder.
      record.folder_id = stored.folder_id;
      // With the folder put back, a project edit that leaves filename and status alone is a mere
      // move within the project. For example, going from no folder to "f1" changes the link but
      // keeps the asset's old update time.
      if (record.filename == stored.filename && record.status == stored.status) {
        record.updated_at = stored.updated_at;
      }
    }
    PLUVO_TRY(ProjectCatalogRecord(ctx, tx, record));
    // The placement shows in the project's view and the record in the library's, so a project edit
    // moves both counters.
    if (!project_id.empty()) {
      PLUVO_TRY(BumpLibraryRevision(
          ctx, tx, {std::string(domain::kCatalogScopeProject), std::string(project_id)}));
    }
    return BumpLibraryRevision(ctx, tx, record.scope);
  });
}

// Links assets to project_id or, with remove, unlinks them. Both projects must be writable, and
// every id is checked against the source project before the first link is touched; an empty source
// project drops the link requirement from that check.
Error AssetCatalogRepository::SetLibraryProjects(const Context& ctx,
                                                 const domain::CatalogScope& library_scope,
                                                 std::string_view source_project_id,
                                                 std::string_view project_id,
                                                 const std::vector<std::string>& asset_ids,
                                                 bool remove) const {
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(ProjectWritable(ctx, tx, project_id));
    PLUVO_TRY(ProjectWritable(ctx, tx, source_project_id));
    for (const std::string& id : asset_ids) {
      PLUVO_TRY(LibraryManaged(ctx, tx, library_scope, id, source_project_id));
    }
    const Time now = tx.Now();
    // Repeated ids do no harm: a second insert meets the existing link and does nothing, and a
    // second delete matches no row.
    for (const std::string& id : asset_ids) {
      if (remove) {
        PLUVO_TRY(RequireLibraryUnused(ctx, tx, id, project_id));
        PLUVO_TRY(
            tx.Exec(ctx, "DELETE FROM library_project_assets WHERE project_id = ? AND asset_id = ?",
                    project_id, id)
                .error());
        continue;
      }
      // An existing link keeps its folder.
      PLUVO_TRY(tx.Exec(ctx,
                        "INSERT INTO library_project_assets (project_id, asset_id, folder_id, "
                        "created_at) VALUES (?, ?, '', ?) ON CONFLICT (project_id, asset_id) DO "
                        "NOTHING",
                        project_id, id, now)
                    .error());
    }
    // The counter moves once per call, however many links changed, and even if none did.
    return BumpLibraryRevision(ctx, tx, library_scope);
  });
}

}  // namespace pluvo::repository::assetcatalog
