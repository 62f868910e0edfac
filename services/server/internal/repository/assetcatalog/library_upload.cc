// The upload bookkeeping of the library and the one transaction that publishes an upload.
#include <string>
#include <utility>

#include "packages/base/crypto.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/assetcatalog/rows.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::assetcatalog {

// Maps a caller's operation id to the key stored in library_imports. Without an account the id is
// used unchanged; with one it becomes "web-" and a SHA-256 in hex. Callers pass the raw id,
// because a key that is already mapped would be hashed again and match nothing.
std::string AssetCatalogRepository::OperationID(std::string_view operation_id) const {
  if (account_id_.empty()) return std::string(operation_id);
  // The account goes into the key so that two accounts' operation ids never meet.
  std::string seed = account_id_;
  // The zero byte marks where the account ends. Without it, account "ab" with operation "c" and
  // account "a" with operation "bc" would give the same seed.
  seed.push_back('\0');
  seed.append(operation_id);
  return "web-" + crypto::Sha256Hex(seed);
}

Result<LibraryUploadModel> AssetCatalogRepository::LibraryUpload(
    const Context& ctx, std::string_view operation_id) const {
  const std::string sql =
      "SELECT " + ColumnList<LibraryUploadModel>() + " FROM library_imports WHERE operation_id = ?";
  Result<LibraryUploadModel> row =
      GetArgs<LibraryUploadModel>(ctx, *db_, sql, sqldb::MakeArgs(OperationID(operation_id)));
  // Only a missing row becomes the domain's not-found error; other database errors reach the
  // caller unchanged.
  if (!row.ok() && IsRecordNotFound(row.error())) return domain::ErrCatalogRecordNotFound;
  return row;
}

Error AssetCatalogRepository::PublishLibraryUpload(
    const Context& ctx, std::string_view operation_id, std::string_view asset_id,
    std::string_view request_digest, std::string_view project_id, const Time& created_at,
    domain::CatalogRecord record, const LibraryMediaColumns& media) const {
  const std::string stored_operation = OperationID(operation_id);
  // Copied before the next line clears the record's folder, since the folder check and the project
  // link below still need it.
  const std::string request_folder = record.folder_id;
  if (!project_id.empty()) record.folder_id.clear();  // the folder belongs to the link
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // ProjectWritable also requires an active "document-db-v1" project.
    PLUVO_TRY(ProjectWritable(ctx, tx, project_id));
    // An account-scoped repository without an account stops here, before a row without an owner
    // could be written.
    if (account_scoped_ && account_id_.empty()) return domain::ErrCatalogRecordNotFound;
    if (!request_folder.empty()) {
      // For project p9 the folder must lie in scope "project:p9", otherwise in the record's own
      // scope. An empty folder id skips the check.
      const std::string folder_scope =
          project_id.empty() ? record.scope.Key() : "project:" + std::string(project_id);
      PLUVO_ASSIGN_OR_RETURN(
          int64_t folders,
          tx.Get<int64_t>(ctx,
                          "SELECT COUNT(*) FROM library_folders WHERE id = ? AND scope = ? AND " +
                              internal::VirtualFolderCondition(tx, "payload"),
                          request_folder, folder_scope));
      if (folders == 0) return domain::ErrCatalogRecordNotFound;
    }
    // The count looks at neither scope nor status, so a trashed row or one of another scope also
    // makes the id a conflict.
    PLUVO_ASSIGN_OR_RETURN(
        int64_t taken,
        tx.Get<int64_t>(ctx, "SELECT COUNT(*) FROM library_assets WHERE id = ?", asset_id));
    if (taken != 0) return domain::ErrCatalogConflict;
    PLUVO_TRY(ProjectCatalogRecord(ctx, tx, record));
    if (account_scoped_) {
      // Needs the row that ProjectCatalogRecord has just written, and leaves an owner that is
      // already set alone. This and the later updates find the row by asset_id, so the record must
      // carry that same id.
      PLUVO_TRY(tx.Exec(ctx,
                        "UPDATE library_assets SET owner_account_id = ? WHERE id = ? AND "
                        "owner_account_id = ''",
                        account_id_, asset_id)
                    .error());
    }
    PLUVO_TRY(tx.Exec(ctx,
                      "INSERT INTO library_imports (operation_id, asset_id, request_hash, "
                      "project_id, created_at) VALUES (?, ?, ?, ?, ?)",
                      stored_operation, asset_id, request_digest, project_id, created_at)
                  .error());
    // A metadata_status of "pending" leaves the row waiting for the metadata queue to fill in its
    // facts.
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE library_assets SET poster_rel_path = ?, poster_url = ?, width = ?, "
                      "height = ?, duration_seconds = ?, metadata_status = ? WHERE id = ?",
                      media.poster_rel_path, media.poster_url, media.width, media.height,
                      media.duration_seconds, media.metadata_status, asset_id)
                  .error());
    if (!project_id.empty()) {
      PLUVO_TRY(tx.Exec(ctx,
                        "INSERT INTO library_project_assets (project_id, asset_id, folder_id, "
                        "created_at) VALUES (?, ?, ?, ?)",
                        project_id, asset_id, request_folder, created_at)
                    .error());
    }
    // Runs inside the transaction, so the counter moves together with the rows. It is the record's
    // scope that moves, also when the upload was linked to a project.
    return BumpLibraryRevision(ctx, tx, record.scope);
  });
}

}  // namespace pluvo::repository::assetcatalog
