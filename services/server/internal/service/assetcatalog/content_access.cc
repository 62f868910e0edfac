// Content access: an asset's bytes as a stream, as a local file for the length of a task,
// or as a short-lived address in the object store.
#include <fcntl.h>

#include <string>
#include <utility>

#include "packages/base/json.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/library.h"

namespace pluvo::service::assetcatalog {
namespace {

using repository::assetcatalog::AssetModel;

// The content file of an archived row of the older media store.
class ArchivedFileStream final : public assetstorage::ReadCloser {
 public:
  // Takes over the descriptor, which then lives as long as the reader or until Close.
  explicit ArchivedFileStream(UniqueFd fd) : file_(std::move(fd)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // After Close the reader sits on an empty descriptor, so the flag turns a late read into a
    // clear error instead of a read on that.
    if (closed_) return Error("read of a closed asset stream", ErrorKind::kInternal);
    return file_.Read(buffer, size);
  }
  // Swapping in an empty reader gives up the old one together with its descriptor. Closing twice
  // is harmless and reports success again.
  Error Close() override {
    closed_ = true;
    file_ = assetstorage::FileReader(UniqueFd());
    return Error();
  }

 private:
  assetstorage::FileReader file_;
  bool closed_ = false;
};

}  // namespace

// Finds the store and the object that hold an asset's content or its cover. The object recorded in
// the payload wins; the row's path columns are used just when the payload names none.
Result<Library::StoredObject> Library::ObjectBound(const Context& ctx, std::string_view project_id,
                                                   std::string_view asset_id, bool cover) const {
  // Called for its error alone: an asset that cannot be read in this project stops here, before
  // its row is used.
  PLUVO_TRY(ReadBound(ctx, project_id, asset_id).error());
  PLUVO_ASSIGN_OR_RETURN(AssetModel row, repo_.LibraryAsset(ctx, asset_id, project_id));
  // An asset that is not ready yet looks the same to the caller as one that does not exist.
  if (row.storage_status != domain::kCatalogStatusReady) return domain::ErrCatalogRecordNotFound;
  domain::CatalogRecord record;
  if (Error err = json::Unmarshal(row.payload, &record)) {
    return Errorf("%w: stored record %s: %w", domain::ErrInvalidCatalogData, row.id, err);
  }
  const std::optional<domain::AssetObject>& object = cover ? record.cover : record.object;
  if (object) {
    // Local objects go to local_ even when storage_ is another backend, so both kinds can be
    // served side by side. An object of a backend that is neither of the two is an error, not a
    // missing record.
    if (object->backend == domain::kStorageLocal) return StoredObject{local_, *object};
    if (object->backend == storage_->Backend()) return StoredObject{storage_, *object};
    return ErrAssetBackendNotConfigured;
  }
  const std::string& rel_path = cover ? row.poster_rel_path : row.rel_path;
  // A missing cover is reported as not found; it does not fall back to the main content.
  if (rel_path.empty()) return domain::ErrCatalogRecordNotFound;
  return StoredObject{local_,
                      domain::AssetObject{std::string(domain::kStorageLocal), "", rel_path}};
}

// The returned lease must outlive the use of its path. An archived row already has a file, so its
// lease is empty; other content is acquired from its store first.
Result<LibraryFileLease> Library::AcquireFile(const Context& ctx, std::string_view project_id,
                                              std::string_view asset_id, bool cover) const {
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(AssetModel row, bound.repo_.LibraryAsset(ctx, asset_id, project_id));
  if (row.archived) {
    PLUVO_ASSIGN_OR_RETURN(std::string path, bound.FileBound(ctx, project_id, asset_id, cover));
    return LibraryFileLease(std::move(path), assetstorage::AssetLease());
  }
  PLUVO_ASSIGN_OR_RETURN(StoredObject stored, bound.ObjectBound(ctx, project_id, asset_id, cover));
  PLUVO_ASSIGN_OR_RETURN(assetstorage::AssetLease lease,
                         assetstorage::Acquire(ctx, *stored.store, stored.object));
  // Copied before the lease is moved. Function arguments have no fixed order of evaluation, so
  // reading the path inside the call could read a lease already moved from.
  std::string path = lease.Path();
  return LibraryFileLease(std::move(path), std::move(lease));
}

Result<std::unique_ptr<assetstorage::ReadCloser>> Library::Open(const Context& ctx,
                                                                std::string_view project_id,
                                                                std::string_view asset_id) const {
  // Each lookup below goes through the library bound to ctx, so the row and the content are
  // resolved in the same binding.
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(AssetModel row, bound.repo_.LibraryAsset(ctx, asset_id, project_id));
  if (row.archived) {
    PLUVO_ASSIGN_OR_RETURN(std::string path, bound.FileBound(ctx, project_id, asset_id, false));
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return SysError("open", path, errno);
    return std::unique_ptr<assetstorage::ReadCloser>(
        std::make_unique<ArchivedFileStream>(UniqueFd(fd)));
  }
  PLUVO_ASSIGN_OR_RETURN(StoredObject stored, bound.ObjectBound(ctx, project_id, asset_id, false));
  return stored.store->Open(ctx, stored.object);
}

// An empty string is a successful answer meaning there is no direct address, so callers must check
// for it before redirecting.
Result<std::string> Library::AccessURL(const Context& ctx, std::string_view project_id,
                                       std::string_view asset_id, bool cover,
                                       std::string_view content_type,
                                       std::string_view content_disposition) const {
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record, bound.ReadBound(ctx, project_id, asset_id));
  // Local content has no address of its own: the server's endpoints serve it.
  if (!record.object || record.object->backend == domain::kStorageLocal) return std::string();
  // The record read above settles only whether an address exists; ObjectBound then picks the store
  // and the content or cover object, and adds the check that the asset is ready.
  PLUVO_ASSIGN_OR_RETURN(StoredObject stored, bound.ObjectBound(ctx, project_id, asset_id, cover));
  return stored.store->AccessURL(ctx, stored.object, content_type, content_disposition);
}

}  // namespace pluvo::service::assetcatalog
