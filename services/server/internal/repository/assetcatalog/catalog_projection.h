// CatalogProjection: the records, folders and links of an older per-project file catalog
// mirrored into the library tables, so that its lists and look-ups are answered by SQL.
// Projecting a link also restores the binding it stands for in its owner's table (task
// inputs and outputs, generation lists, project references, selected assets) as far as
// the owner still exists; a link whose asset, project or task is gone is kept unresolved.
//
//   assetcatalog::CatalogProjection projection(assetcatalog::AssetCatalogRepository(db));
//   PLUVO_TRY(projection.Project(ctx, scope, state.revision, changes));
//   PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord r, projection.Record(ctx, scope, "asset-1"));
//
// Projecting the same changes again at the same revision rewrites every row with the
// values it has; an older record, folder or link than the stored one is
// domain::ErrCatalogConflict, and the scope's revision never goes down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/domain/catalog_folder.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/domain/catalog_operation.h"
#include "services/server/internal/domain/catalog_query.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"

namespace pluvo::repository::assetcatalog {

// The ids CatalogLocationIDs found for a list of location keys.
struct CatalogLocationMatches {
  std::vector<std::string> record_ids;
  std::vector<std::string> folder_ids;
};

class CatalogProjection {
 public:
  explicit CatalogProjection(AssetCatalogRepository repo) : repo_(std::move(repo)) {}

  const AssetCatalogRepository& repository() const { return repo_; }

  // One transaction: the changes' records, then per change its folder and its link, then
  // the scope's revision (raised to revision, never lowered). Retried on a retryable
  // database error up to eight attempts, except inside the caller's transaction.
  [[nodiscard]] Error Project(const Context& ctx, const domain::CatalogScope& scope,
                              int64_t revision,
                              const std::vector<domain::CatalogChange>& changes) const;

  // The library browse page (the account of a bound repository applies).
  [[nodiscard]] Result<domain::CatalogPage> Query(const Context& ctx,
                                                  const domain::CatalogQuery& query) const {
    return repo_.Query(ctx, query);
  }
  // The projected record of the scope, archived or not; ErrCatalogRecordNotFound.
  [[nodiscard]] Result<domain::CatalogRecord> Record(const Context& ctx,
                                                     const domain::CatalogScope& scope,
                                                     std::string_view id) const;
  // The scope's links stored unresolved, by id.
  [[nodiscard]] Result<std::vector<domain::CatalogLink>> UnresolvedLinks(
      const Context& ctx, const domain::CatalogScope& scope) const;
  // The scope's links of a kind (and of the owner when owner_id is not empty), removed
  // ones included, by id.
  [[nodiscard]] Result<std::vector<domain::CatalogLink>> OwnerLinks(
      const Context& ctx, const domain::CatalogScope& scope, std::string_view kind,
      std::string_view owner_id) const;

  // Folder reads over the directories of a root (virtual folders left out).
  // The child folders of parent_path, keyset-paged on (location_key, id) after the folder
  // after_id of the scope (which must exist).
  [[nodiscard]] Result<std::vector<domain::CatalogFolder>> CatalogFolders(
      const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
      std::string_view parent_path, std::string_view after_id, int limit) const;
  // The folders whose location key holds text (taken literally), by id after after_id.
  [[nodiscard]] Result<std::vector<domain::CatalogFolder>> SearchCatalogFolders(
      const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
      std::string_view text, std::string_view after_id, int limit) const;
  // The given parent paths that have at least one child folder whose id is not hidden;
  // no query for no paths.
  [[nodiscard]] Result<std::vector<std::string>> CatalogFolderParents(
      const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
      const std::vector<std::string>& parent_paths, const std::vector<std::string>& hidden) const;
  // Whether any asset, folder or link of the scope still lies in the folder or below it.
  [[nodiscard]] Result<bool> CatalogFolderHasContents(const Context& ctx,
                                                      const domain::CatalogScope& scope,
                                                      const domain::CatalogFolder& folder) const;
  // The directory reads the library keeps for older catalogs.
  [[nodiscard]] Result<std::vector<domain::CatalogFolder>> DirectoryFolders(
      const Context& ctx, const domain::CatalogDirectoryFolders& request) const {
    return repo_.DirectoryFolders(ctx, request);
  }
  [[nodiscard]] Result<domain::CatalogFolder> DirectoryAncestor(
      const Context& ctx, const domain::CatalogScope& scope,
      const domain::CatalogLocation& location) const {
    return repo_.DirectoryAncestor(ctx, scope, location);
  }

  // The records (not trashed) and folders of the scope at the location keys, at most
  // 4096 keys (ErrInvalidCatalogData beyond).
  [[nodiscard]] Result<CatalogLocationMatches> CatalogLocationIDs(
      const Context& ctx, const domain::CatalogScope& scope,
      const std::vector<std::string>& location_keys) const;
  // Ready local records of the scope without a content hash, by id.
  [[nodiscard]] Result<std::vector<domain::CatalogRecord>> CatalogHashCandidates(
      const Context& ctx, const domain::CatalogScope& scope, int limit) const;

 private:
  Error ProjectOnce(const Context& ctx, sqldb::Handle& tx, const domain::CatalogScope& scope,
                    int64_t revision, const std::vector<domain::CatalogChange>& changes) const;
  Error ProjectFolder(const Context& ctx, sqldb::Handle& tx,
                      const domain::CatalogFolder& folder) const;
  Error ProjectLink(const Context& ctx, sqldb::Handle& tx, const domain::CatalogLink& link) const;
  // Writes or removes the owner's row of the link; false when the link stays unresolved.
  Result<bool> RestoreBinding(const Context& ctx, sqldb::Handle& tx,
                              const domain::CatalogLink& link) const;

  AssetCatalogRepository repo_;
};

}  // namespace pluvo::repository::assetcatalog
