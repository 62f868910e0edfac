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
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/repository/assetcatalog/models.h"

namespace pluvo::repository::assetcatalog {

// The content address a local record without its own url is served under.
[[nodiscard]] std::string MediaAssetContentURL(std::string_view asset_id);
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

  // Inside a write transaction. A blank id passes; otherwise the project must be the
  // bound account's (ErrCatalogRecordNotFound) and an active "document-db-v1" project
  // (ErrLegacyProjectReadOnly).
  [[nodiscard]] Error ProjectWritable(const Context& ctx, sqldb::Handle& tx,
                                      std::string_view project_id) const;
  // Raises the scope's counter by one, creating it at 1; after the rows it covers.
  [[nodiscard]] Error BumpLibraryRevision(const Context& ctx, sqldb::Handle& tx,
                                          const domain::CatalogScope& scope) const;
  // Validates the record and writes it as its library_assets row. ErrCatalogConflict for
  // a stored row that is archived, of another scope or project, newer, or at the same
  // revision with another payload; a byte-identical replay succeeds.
  [[nodiscard]] Error ProjectCatalogRecord(const Context& ctx, sqldb::Handle& tx,
                                           const domain::CatalogRecord& record) const;

 private:
  // Adds the account condition of a bound copy for the table alias.
  void AppendAccount(std::string_view alias, std::string* sql, sqldb::Args* args) const;

  std::shared_ptr<sqldb::Handle> db_;
  std::string account_id_;
  bool account_scoped_ = false;
};

}  // namespace pluvo::repository::assetcatalog
