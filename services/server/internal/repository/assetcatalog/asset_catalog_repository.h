// AssetCatalogRepository: the rows of the workspace asset library. Reads answer only the
// rows visible to the caller (one account's rows in an account-bound copy, only assets
// linked to the project in a project view); writes run inside the caller's transaction,
// and every library record reaches its row through ProjectCatalogRecord.
//
//   assetcatalog::AssetCatalogRepository repo(db);
//   auto mine = repo.ForAccount(domain::AccountID(ctx));
//   PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord r, mine.LibraryRecord(ctx, id, project_id));
//   PLUVO_TRY(repository::Transaction(ctx, *db, [&](sqldb::Handle& tx) -> Error {
//     PLUVO_TRY(mine.ProjectCatalogRecord(ctx, tx, r));
//     return mine.BumpLibraryRevision(ctx, tx, r.scope);
//   }));
//
// The same statements run on SQLite and PostgreSQL. Missing rows are
// domain::ErrCatalogRecordNotFound; database errors pass through unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/domain/catalog_folder.h"
#include "services/server/internal/domain/catalog_query.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/repository/assetcatalog/models.h"

namespace pluvo::repository::assetcatalog {

// The content address a local record without its own url is served under.
[[nodiscard]] std::string MediaAssetContentURL(std::string_view asset_id);
// The text with a backslash before every backslash, "%" and "_", for LIKE patterns with
// the backslash as escape character.
[[nodiscard]] std::string EscapeLike(std::string_view text);
// The workspace-relative path of a location: "work/" + path for the root "legacy-work",
// "library/" + path for any other root.
[[nodiscard]] std::string LocationRelPath(const domain::CatalogLocation& location);

class AssetCatalogRepository {
 public:
  explicit AssetCatalogRepository(std::shared_ptr<sqldb::Handle> db);

  // A copy that sees only the rows owned by the trimmed account id (none for "").
  [[nodiscard]] AssetCatalogRepository ForAccount(std::string_view account_id) const;
  const std::string& account_id() const { return account_id_; }
  bool account_scoped() const { return account_scoped_; }
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // The row with the id, limited to the account of a bound copy and, with a project id,
  // to assets linked to that project; ErrCatalogRecordNotFound otherwise.
  [[nodiscard]] Result<AssetModel> LibraryAsset(const Context& ctx, std::string_view asset_id,
                                                std::string_view project_id) const;
  // The visible row's record: databaseManaged recomputed from the archived flag and, in a
  // project view, the folder of the project link instead of the stored one.
  [[nodiscard]] Result<domain::CatalogRecord> LibraryRecord(const Context& ctx,
                                                            std::string_view asset_id,
                                                            std::string_view project_id) const;
  // The change counter of a scope; 0 for a scope never written.
  [[nodiscard]] Result<int64_t> LibraryRevision(const Context& ctx,
                                                const domain::CatalogScope& scope) const;
  // The counter and the listing revision of a scope (the counter less the moves of
  // metadata completions), read together; both 0 for a scope never written.
  [[nodiscard]] Result<ScopeRevisions> LibraryRevisions(const Context& ctx,
                                                        const domain::CatalogScope& scope) const;

  // Inside a write transaction. A blank id passes; otherwise the project must be the
  // bound account's (ErrCatalogRecordNotFound) and an active "document-db-v1" project
  // (ErrLegacyProjectReadOnly).
  [[nodiscard]] Error ProjectWritable(const Context& ctx, sqldb::Handle& tx,
                                      std::string_view project_id) const;
  // Raises the scope's counter by one, creating it at 1; after the rows it covers.
  [[nodiscard]] Error BumpLibraryRevision(const Context& ctx, sqldb::Handle& tx,
                                          const domain::CatalogScope& scope) const;
  // LibraryRevisions on the given handle, so a read transaction sees them with its rows.
  [[nodiscard]] Result<ScopeRevisions> ScopeRevisionsIn(const Context& ctx, sqldb::Handle& db,
                                                        const domain::CatalogScope& scope) const;
  // Uploads. The bookkeeping row of an operation id (hashed with the account of a bound
  // copy); ErrCatalogRecordNotFound when there is none.
  [[nodiscard]] Result<LibraryUploadModel> LibraryUpload(const Context& ctx,
                                                         std::string_view operation_id) const;
  // The operation id as it is stored: "web-" + SHA-256(account, NUL, id) in a bound copy
  // with an account, the id itself otherwise.
  [[nodiscard]] std::string OperationID(std::string_view operation_id) const;
  // One transaction: the record's row, its owner, the bookkeeping row, the media columns,
  // with a project id the project link (carrying the record's folder, which the stored
  // record then leaves empty), and the scope's counter. A taken asset id is
  // ErrCatalogConflict; a reused operation id fails on the bookkeeping row's key.
  [[nodiscard]] Error PublishLibraryUpload(const Context& ctx, std::string_view operation_id,
                                           std::string_view asset_id,
                                           std::string_view request_digest,
                                           std::string_view project_id, const Time& created_at,
                                           domain::CatalogRecord record,
                                           const LibraryMediaColumns& media) const;

  // Start-up sweep. The ids among candidates (asset ids whose local object directory is
  // "library/" + the id's first two characters + "/" + id) that no row of any account
  // has, and whose directory no row's content or cover path lies in.
  [[nodiscard]] Result<std::vector<std::string>> UnreferencedLibraryObjectIDs(
      const Context& ctx, const std::vector<std::string>& candidates) const;

  // Edits. One transaction: the record replaces the stored one at expected_revision + 1
  // (ErrCatalogConflict for another stored revision); the asset must be the library's own
  // and, when trashed, used nowhere (domain::ErrAssetInUse). In a project view the folder
  // goes to the project link and the library-view folder stays.
  [[nodiscard]] Error SaveLibraryRecord(const Context& ctx, std::string_view project_id,
                                        int64_t expected_revision,
                                        domain::CatalogRecord record) const;
  // Links the assets to the project, or unlinks them when nothing in the project uses
  // them; with a source project every asset must be linked to it already.
  [[nodiscard]] Error SetLibraryProjects(const Context& ctx,
                                         const domain::CatalogScope& library_scope,
                                         std::string_view source_project_id,
                                         std::string_view project_id,
                                         const std::vector<std::string>& asset_ids,
                                         bool remove) const;
  // Inside a write transaction: exactly one row of the scope with that id that the
  // library uploaded (of the account, linked to the project when one is given), else
  // ErrCatalogRecordNotFound for a bound copy and domain::ErrAssetLibraryReadOnly without.
  [[nodiscard]] Error LibraryManaged(const Context& ctx, sqldb::Handle& tx,
                                     const domain::CatalogScope& scope, std::string_view asset_id,
                                     std::string_view project_id) const;
  // Whether a document, generation task, selection, generation list, project reference or
  // catalog link uses the asset; with a project id only uses within that project.
  [[nodiscard]] Result<bool> LibraryAssetUsed(const Context& ctx, sqldb::Handle& tx,
                                              std::string_view asset_id,
                                              std::string_view project_id) const;
  // LibraryAssetUsed as domain::ErrAssetInUse.
  [[nodiscard]] Error RequireLibraryUnused(const Context& ctx, sqldb::Handle& tx,
                                           std::string_view asset_id,
                                           std::string_view project_id) const;

  // Folders. The folder with the id in the scope; ErrCatalogRecordNotFound when absent.
  [[nodiscard]] Result<domain::CatalogFolder> LibraryFolder(const Context& ctx,
                                                            const domain::CatalogScope& scope,
                                                            std::string_view folder_id) const;
  // Every virtual folder of the scope, in the database's order.
  [[nodiscard]] Result<std::vector<domain::CatalogFolder>> LibraryFolders(
      const Context& ctx, sqldb::Handle& db, const domain::CatalogScope& scope) const;
  // One transaction over the whole folder set of folder_scope: creates (expected revision
  // 0), renames or moves (a given parent_id), or removes a folder, lifting its children
  // and its assets one level up. Answers the folder as it now stands (empty after a
  // removal).
  [[nodiscard]] Result<domain::CatalogFolder> SaveLibraryFolder(
      const Context& ctx, std::string_view project_id, const domain::CatalogScope& folder_scope,
      const domain::CatalogScope& library_scope, std::string_view folder_id,
      int64_t expected_revision, std::string_view name, const std::optional<std::string>& parent_id,
      bool remove) const;

  // Browsing. One page of the scope's assets, newest first, read in one transaction with
  // the scope's revision: the project view's assets placed in its folders, the folder or
  // directory with or without what lies below, the search over file names and link
  // titles, the selection's ready kinds. A cursor row that is gone is ErrCatalogConflict.
  [[nodiscard]] Result<domain::CatalogPage> Query(const Context& ctx,
                                                  const domain::CatalogQuery& query) const;
  // The ids among asset_ids that the library uploaded itself; one statement.
  [[nodiscard]] Result<std::set<std::string>> UploadedAssetIDs(
      const Context& ctx, const std::vector<std::string>& asset_ids) const;
  // The folders below one directory of an older catalog (not virtual), keyset-paged on
  // (location_key, id); ErrCatalogConflict for an after id that is not such a sibling.
  [[nodiscard]] Result<std::vector<domain::CatalogFolder>> DirectoryFolders(
      const Context& ctx, const domain::CatalogDirectoryFolders& request) const;
  // The folder at a location of the scope; ErrCatalogRecordNotFound when there is none.
  [[nodiscard]] Result<domain::CatalogFolder> DirectoryAncestor(
      const Context& ctx, const domain::CatalogScope& scope,
      const domain::CatalogLocation& location) const;

  // The metadata queue. Marks "pending" every incomplete row of the queue filter (the
  // scope's own rows and the account rows below it) that is not pending already.
  [[nodiscard]] Error QueueIncompleteLibraryMetadata(const Context& ctx,
                                                     std::string_view scope_kind,
                                                     std::string_view scope_id,
                                                     int64_t palette_version) const;
  // Up to limit pending rows of the queue filter, oldest first, then by id.
  [[nodiscard]] Result<std::vector<AssetModel>> PendingLibraryMetadata(const Context& ctx,
                                                                       std::string_view scope_kind,
                                                                       std::string_view scope_id,
                                                                       int limit) const;
  // One transaction: the facts (or only "failed"), the record's thumbnailUrl and cover,
  // and the scope's counter (as a metadata-only move, which leaves the listing revision
  // as it was), on the row only while it is still pending, ready and in the scope;
  // otherwise nothing is written and the answer says so.
  [[nodiscard]] Result<MetadataCompletion> CompleteLibraryMetadata(
      const Context& ctx, std::string_view scope_kind, std::string_view scope_id,
      std::string_view asset_id, const domain::CatalogMediaInfo& facts,
      std::string_view local_cover_path, std::string_view cover_url, bool failed,
      const std::optional<domain::AssetObject>& cover) const;

  // Validates the record and writes it as its library_assets row. ErrCatalogConflict for
  // a stored row that is archived, of another scope or project, newer, or at the same
  // revision with another payload; a byte-identical replay succeeds.
  [[nodiscard]] Error ProjectCatalogRecord(const Context& ctx, sqldb::Handle& tx,
                                           const domain::CatalogRecord& record) const;

 private:
  // Folder removal: the assets placed in the folder (through their project links, or in
  // the library view through their records) move to its parent with a new revision.
  Error LiftProjectAssets(const Context& ctx, sqldb::Handle& tx, std::string_view project_id,
                          std::string_view folder_id, std::string_view parent_id) const;
  Error LiftLibraryAssets(const Context& ctx, sqldb::Handle& tx, const domain::CatalogScope& scope,
                          std::string_view folder_id, std::string_view parent_id) const;
  // The browse conditions of the project view, the directory, the folder and the search.
  void AppendBrowseFilters(sqldb::Handle& tx, const domain::CatalogQuery& query,
                           const domain::CatalogScope& folder_scope, std::string* sql,
                           sqldb::Args* args) const;
  // One run of the page query: the ids and sort keys of one owner's rows of one status, in
  // page order and cut at the page size.
  std::string PageRun(sqldb::Handle& tx, const domain::CatalogQuery& query,
                      const domain::CatalogScope& folder_scope, const std::string& owner,
                      std::string_view status, const std::string& after_sort, int limit,
                      sqldb::Args* args) const;
  // The owners with rows in the scope, each once, in byte order.
  Result<std::vector<std::string>> ScopeOwners(const Context& ctx, sqldb::Handle& tx,
                                               const domain::CatalogScope& scope) const;
  Result<std::map<std::string, domain::CatalogMediaInfo>> BrowseMediaInfo(
      const Context& ctx, sqldb::Handle& tx, const domain::CatalogScope& scope,
      const std::vector<domain::CatalogRecord>& records) const;
  // Adds the account condition of a bound copy for the table alias.
  void AppendAccount(std::string_view alias, std::string* sql, sqldb::Args* args) const;

  std::shared_ptr<sqldb::Handle> db_;
  std::string account_id_;
  bool account_scoped_ = false;
};

}  // namespace pluvo::repository::assetcatalog
