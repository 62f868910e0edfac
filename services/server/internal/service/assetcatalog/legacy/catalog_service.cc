/*
 * Opens an older catalog for reading and refuses changes to it. Open ties together a handle on the
 * content directory, the metadata store below it and a projection, and hands out the service only
 * if no operation is pending. Reads repeat that check through RecoverLocked under the metadata
 * lock, since the state file can change after opening. The write methods here return the read-only
 * error straight away, without taking the lock or touching files or rows.
 */
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/legacy/metadata_files.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::assetcatalog::legacy {

Result<std::shared_ptr<Service>> Service::Open(
    const Context& ctx, std::string_view content_root, const domain::CatalogScope& scope,
    std::shared_ptr<Projection> projection,
    std::function<Result<std::string>(const Context&)> locate_root) {
  // Refused before anything is opened, so there is nothing to release on this path.
  if (!projection) return domain::ErrInvalidCatalogData;
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot files, catalogfiles::OpenCatalogRoot(content_root));
  // The metadata directory lies inside the content root, so both handles belong to the same
  // project directory.
  PLUVO_ASSIGN_OR_RETURN(
      std::unique_ptr<Metadata> md,
      Metadata::Open(ctx, filepath::Join(content_root, metadata::kMetadataDirName), scope));
  std::shared_ptr<Service> service(
      new Service(std::move(md), std::move(files), std::move(projection)));
  // An empty function is allowed: RootPathLocked then falls back to the path the content root was
  // opened with.
  service->locate_root_ = std::move(locate_root);
  // A catalog with a pending operation cannot be opened at all. The handles are closed here
  // because the caller receives only the error, and a failure to close does not replace it.
  if (Error err = service->Recover(ctx)) {
    service->Close().Ignore();
    return err;
  }
  return service;
}

// The content handle is released even if closing the metadata fails, and that failure is what the
// caller gets. Calls that resolve content paths need files_ and must not follow.
Error Service::Close() {
  Error err = metadata_->Close();
  files_.reset();
  return err;
}

// Despite its name it repairs nothing: it reads the state and refuses if an operation is active or
// a rebuild is running. The caller must hold the metadata lock, so that the state cannot change
// between this check and the read that follows it.
Error Service::RecoverLocked(const ConfinedRoot& metadata_root) {
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogState state, metadata::State(metadata_root, Scope()));
  if (!state.active_operation_id.empty() || state.rebuilding) {
    // Wrapping puts the reason after the read-only text, which sets this case apart from a refused
    // write, whose message has no suffix.
    return Errorf("%w: pending catalog operation requires recovery",
                  domain::ErrAssetLibraryReadOnly);
  }
  return Error();
}

// Takes the lock itself, so it is for callers such as Open that do not hold it; code already
// inside WithLock calls RecoverLocked.
Error Service::Recover(const Context& ctx) {
  return metadata_->WithLock(ctx, /*read=*/false,
                             [&](const ConfinedRoot& root) { return RecoverLocked(root); });
}

// The state is read twice, once for the check and once for the result, under one lock.
Result<domain::CatalogState> Service::State(const Context& ctx) {
  domain::CatalogState state;
  PLUVO_TRY(metadata_->WithLock(ctx, /*read=*/true, [&](const ConfinedRoot& root) -> Error {
    PLUVO_TRY(RecoverLocked(root));
    PLUVO_ASSIGN_OR_RETURN(state, metadata::State(root, Scope()));
    return Error();
  }));
  return state;
}

// Links come from the projection and not from the metadata files, yet the lock and the pending
// check still apply.
Result<std::vector<domain::CatalogLink>> Service::OwnerLinks(const Context& ctx,
                                                             std::string_view owner_kind,
                                                             std::string_view owner_id) {
  std::vector<domain::CatalogLink> links;
  PLUVO_TRY(metadata_->WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& root) -> Error {
    PLUVO_TRY(RecoverLocked(root));
    // Link queries are an optional ability of a projection. One that does not implement
    // OwnerLinkProjection gives invalid data here, although it was good enough for Open.
    auto* query = dynamic_cast<OwnerLinkProjection*>(projection_.get());
    if (query == nullptr) return domain::ErrInvalidCatalogData;
    PLUVO_ASSIGN_OR_RETURN(links, query->OwnerLinks(ctx, Scope(), owner_kind, owner_id));
    return Error();
  }));
  return links;
}

// The arguments are not looked at, so an unknown id or an outdated revision gets the same error as
// a valid request. This holds for the write methods below as well.
Result<domain::CatalogRecord> Service::Move(const Context&, std::string_view, const MoveRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
Result<domain::CatalogRecord> Service::Trash(const Context&, std::string_view,
                                             const RevisionRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
Result<domain::CatalogRecord> Service::Restore(const Context&, std::string_view,
                                               const RevisionRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
Result<domain::CatalogRecord> Service::Relink(const Context&, std::string_view,
                                              const RelinkRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
Error Service::WriteLinks(const Context&, std::string_view,
                          const std::vector<domain::CatalogLink>&) {
  return domain::ErrAssetLibraryReadOnly;
}
Error Service::TrashBatch(const Context&, std::string_view, const std::vector<TrashItem>&) {
  return domain::ErrAssetLibraryReadOnly;
}
Error Service::Execute(const Context&, const domain::CatalogOperation&) {
  return domain::ErrAssetLibraryReadOnly;
}

Result<domain::CatalogRecord> Service::Update(const Context&, std::string_view,
                                              const UpdateRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
// The reader is left unread, so the caller still has its content after the refusal.
Result<domain::CatalogRecord> Service::Import(const Context&, assetstorage::Reader&,
                                              const ImportRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
Result<domain::CatalogRecord> Service::ImportLinked(const Context&, std::string_view,
                                                    const ImportRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
// The batch is refused as a whole with one error, not with a result per file.
Result<std::vector<LocalImportResult>> Service::ImportLocalBatch(const Context&,
                                                                 const LocalImportRequest&,
                                                                 const LocalImportSource&) {
  return domain::ErrAssetLibraryReadOnly;
}
Result<std::vector<domain::CatalogRecord>> Service::MutateBatch(const Context&,
                                                                const BatchMutationRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
// Neither this service nor the one passed in is used, so no copy is started on either side.
Result<domain::CatalogRecord> Service::EnsureProjectLocalAsset(const Context&, Service&,
                                                               std::string_view,
                                                               const ProjectCopyRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
Error Service::ReplaceLinks(const Context&, std::string_view, std::string_view, std::string_view,
                            const std::vector<domain::CatalogLink>&) {
  return domain::ErrAssetLibraryReadOnly;
}

// Folder changes are refused like asset changes: no directory is created or renamed, and no folder
// file is written.
Result<domain::CatalogFolder> Service::CreateFolder(const Context&, const CreateFolderRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
Result<domain::CatalogFolder> Service::CreateLibraryFolder(const Context&,
                                                           const CreateFolderRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
Result<domain::CatalogFolder> Service::RenameFolder(const Context&, std::string_view,
                                                    const RenameFolderRequest&) {
  return domain::ErrAssetLibraryReadOnly;
}
Result<domain::CatalogFolder> Service::UpdateLibraryFolder(const Context&, std::string_view,
                                                           const FolderPatch&) {
  return domain::ErrAssetLibraryReadOnly;
}

}  // namespace pluvo::service::assetcatalog::legacy
