/*
 * Serves single records, content paths, journal entries and whole snapshots of an older catalog
 * from its metadata files. Each public read works inside the metadata lock, and most first call
 * RecoverLocked, which refuses while an operation is pending; Operation skips that step so the
 * journal stays readable. Content paths go through ContentPathLocked, which relies on
 * RootPathLocked to confirm that the path on disk is still the directory opened at the start.
 * Helpers ending in Locked expect the caller to hold the lock.
 */
#include <sys/stat.h>

#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"
#include "services/server/internal/service/catalogfiles/action_path.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::assetcatalog::legacy {

// Takes the path from locate_root_ if one was given, otherwise the path used at opening, and
// compares device and inode with the open handle. A project renamed and recreated under its old
// path has the same name but another inode, so it is a conflict.
Result<std::string> Service::RootPathLocked(const Context& ctx) {
  std::string path = files_->Name();
  if (locate_root_) {
    PLUVO_ASSIGN_OR_RETURN(path, locate_root_(ctx));
  }
  struct stat named {};
  // lstat does not follow a link at the path, so a link to the very same directory still fails the
  // S_ISDIR test below.
  if (::lstat(path.c_str(), &named) != 0) return SysError("lstat", path, errno);
  PLUVO_ASSIGN_OR_RETURN(struct stat opened, files_->Stat("."));
  // A directory moved, replaced or swapped for a link since the open is not this catalog.
  if (!S_ISDIR(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return domain::ErrCatalogConflict;
  }
  return path;
}

// A record that is not ready or has no location counts as not found, while a ready record whose
// file is missing gives the file error from CheckPath.
Result<std::string> Service::ContentPathLocked(const Context& ctx,
                                               const domain::CatalogRecord& record) {
  if (record.status != "ready" || !record.location) return domain::ErrCatalogRecordNotFound;
  PLUVO_ASSIGN_OR_RETURN(std::string rel,
                         catalogfiles::ActionPath(record.location->root, record.location->path));
  // This check goes through the open handle, but the caller gets a plain path. The root is
  // therefore compared before the two are joined, or the path could lead into another directory.
  PLUVO_TRY(catalogfiles::CheckPath(*files_, rel, /*allow_missing=*/false));
  PLUVO_ASSIGN_OR_RETURN(std::string root, RootPathLocked(ctx));
  return filepath::Join(root, rel);
}

Result<domain::CatalogRecord> Service::Read(const Context& ctx, std::string_view id) {
  domain::CatalogRecord record;
  PLUVO_TRY(metadata_->WithLock(ctx, /*read=*/true, [&](const ConfinedRoot& root) -> Error {
    PLUVO_TRY(RecoverLocked(root));
    return metadata::Record(root, Scope(), id, &record);
  }));
  return record;
}

Result<std::string> Service::ContentPath(const Context& ctx, std::string_view id) {
  std::string path;
  PLUVO_TRY(metadata_->WithLock(ctx, /*read=*/true, [&](const ConfinedRoot& root) -> Error {
    PLUVO_TRY(RecoverLocked(root));
    domain::CatalogRecord record;
    PLUVO_TRY(metadata::Record(root, Scope(), id, &record));
    PLUVO_ASSIGN_OR_RETURN(path, ContentPathLocked(ctx, record));
    return Error();
  }));
  return path;
}

Result<AssetDetail> Service::Detail(const Context& ctx, std::string_view id) {
  AssetDetail detail;
  PLUVO_TRY(metadata_->WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& root) -> Error {
    PLUVO_TRY(RecoverLocked(root));
    PLUVO_TRY(metadata::Record(root, Scope(), id, &detail.asset));
    // A missing or trashed file is not an error here: content_path stays empty and the record is
    // still returned.
    if (Result<std::string> path = ContentPathLocked(ctx, detail.asset); path.ok()) {
      detail.content_path = std::move(path).value();
    }
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogState state, metadata::State(root, Scope()));
    detail.revision = state.revision;
    return Error();
  }));
  return detail;
}

Result<domain::CatalogOperation> Service::Operation(const Context& ctx, std::string_view id) {
  // The id becomes part of a file name, so it is checked first; "a/b" would otherwise reach into a
  // subdirectory.
  if (!domain::ValidCatalogID(id)) return domain::ErrInvalidCatalogData;
  domain::CatalogOperation operation;
  PLUVO_TRY(metadata_->WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& root) -> Error {
    PLUVO_TRY(metadata::Read(
        root, std::string(metadata::kOperationsDirName) + "/" + std::string(id) + ".json",
        &operation));
    // The file's own id and scope must agree with the name it was found under.
    if (operation.id != id || !(operation.scope == Scope())) return domain::ErrCatalogConflict;
    return Error();
  }));
  return operation;
}

Result<metadata::Snapshot> Service::Snapshot(const Context& ctx) {
  metadata::Snapshot snap;
  PLUVO_TRY(metadata_->WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& root) -> Error {
    PLUVO_TRY(RecoverLocked(root));
    PLUVO_ASSIGN_OR_RETURN(snap, metadata::LoadSnapshot(ctx, root, Scope()));
    return Error();
  }));
  return snap;
}

Error Service::WithSnapshot(
    const Context& ctx,
    const std::function<Error(const ConfinedRoot& files, const metadata::Snapshot&)>& fn) {
  return metadata_->WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& root) -> Error {
    PLUVO_TRY(RecoverLocked(root));
    // The path is not needed, only the check that the directory has not been replaced.
    PLUVO_TRY(RootPathLocked(ctx).error());
    PLUVO_ASSIGN_OR_RETURN(metadata::Snapshot snap, metadata::LoadSnapshot(ctx, root, Scope()));
    // Snapshot returns issues to its caller, whereas here a single one stops the call, so fn works
    // on complete data. fn runs with the lock still held.
    if (!snap.issues.empty() || snap.state.rebuilding || !snap.state.active_operation_id.empty()) {
      return domain::ErrCatalogConflict;
    }
    return fn(*files_, snap);
  });
}

}  // namespace pluvo::service::assetcatalog::legacy
