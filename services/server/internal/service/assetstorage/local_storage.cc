#include "services/server/internal/service/assetstorage/local_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/service/assetstorage/context_reader.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::assetstorage {
namespace {

// The store's root, opened for one operation, after the object's key has been checked
// against it (missing components allowed).
Result<ConfinedRoot> Resolve(const std::string& root_dir, const domain::AssetObject& object) {
  if (object.backend != config::assetstorage::kBackendLocal || !object.bucket.empty() ||
      !domain::ValidCatalogPath(object.key, /*allow_hidden=*/false)) {
    return ErrInvalidLocalAssetReference;
  }
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, catalogfiles::OpenCatalogRoot(root_dir));
  PLUVO_TRY(catalogfiles::CheckPath(root, object.key, /*allow_missing=*/true));
  return root;
}

// Resolve, with the key's missing parent directories made and the parent checked again
// (missing components now refused).
Result<ConfinedRoot> ResolveForWrite(const std::string& root_dir,
                                     const domain::AssetObject& object) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, Resolve(root_dir, object));
  const std::string parent = filepath::Dir(object.key);
  if (parent != ".") {
    // 0700 like every other managed tree of the workspace: asset bytes are private.
    PLUVO_TRY(root.MkdirAll(parent, 0700));
    PLUVO_TRY(catalogfiles::CheckPath(root, parent, /*allow_missing=*/false));
  }
  return root;
}

class LocalFileStream final : public ReadCloser {
 public:
  explicit LocalFileStream(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    if (!fd_) return Error("read of a closed asset stream", ErrorKind::kInvalidInput);
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SysError("read", "asset file", errno);
    }
  }
  Error Close() override {
    if (fd_ && fd_.Close() != 0) return SysError("close", "asset file", errno);
    return Error();
  }

 private:
  UniqueFd fd_;
};

// Copies body into the open file and flushes it; the first failure of copy, flush and
// close, then a size mismatch.
Error WriteFile(const Context& ctx, UniqueFd fd, ReadSeeker& body, int64_t size) {
  ContextReader in(ctx, body);
  // One byte past the declared size is enough to know the stream is longer.
  const int64_t limit = size < 0 ? 0 : size + 1;
  Result<int64_t> copied = CopyToFile(in, fd.get(), limit);
  Error synced;
  if (::fsync(fd.get()) != 0) synced = SysError("sync", "asset file", errno);
  Error closed;
  if (fd.Close() != 0) closed = SysError("close", "asset file", errno);
  if (!copied.ok()) return copied.error();
  if (synced) return synced;
  if (closed) return closed;
  if (*copied != size) return ErrAssetSizeMismatch;
  return Error();
}

}  // namespace

Result<std::string> Local::AccessURL(const Context&, const domain::AssetObject&, std::string_view,
                                     std::string_view) const {
  return std::string();
}

std::string Local::Backend() const { return config::assetstorage::kBackendLocal; }

domain::AssetObject Local::Reference(std::string_view key) const {
  return domain::AssetObject{
      .backend = config::assetstorage::kBackendLocal, .bucket = "", .key = std::string(key)};
}

Result<std::string> Local::LocalPath(const domain::AssetObject& object) const {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, Resolve(root_, object));
  PLUVO_ASSIGN_OR_RETURN(struct stat st, root.Stat(object.key));
  if (!S_ISREG(st.st_mode)) return ErrAssetNotRegularFile;
  return filepath::Join(root_, object.key);
}

Result<std::unique_ptr<ReadCloser>> Local::Open(const Context& ctx,
                                                const domain::AssetObject& object) const {
  if (Error err = ctx.Err()) return err;
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, Resolve(root_, object));
  // Non-blocking so that a pipe swapped in cannot stall the open; reads of a regular file
  // do not block either way.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root.OpenFile(object.key, O_RDONLY | O_NONBLOCK));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<ReadCloser>(std::make_unique<LocalFileStream>(std::move(fd)));
}

Error Local::Put(const Context& ctx, const domain::AssetObject& object, ReadSeeker& body,
                 int64_t size, std::string_view) const {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ResolveForWrite(root_, object));
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root.OpenFile(object.key, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (Error err = WriteFile(ctx, std::move(fd), body, size)) {
    root.Remove(object.key).Ignore();
    return err;
  }
  return catalogfiles::SyncDirectory(root, filepath::Dir(object.key));
}

Result<StagedFile> Local::Stage() const {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, catalogfiles::OpenCatalogRoot(root_));
  Result<UniqueFd> fd = root.OpenFile(".", O_TMPFILE | O_RDWR, 0600);
  if (fd.ok()) return StagedFile(std::move(*fd), /*linkable=*/true, /*write_ahead=*/true);
  // A file system (or kernel) without nameless files: the bytes are copied in instead.
  if (HasErrno(fd.error(), EOPNOTSUPP) || HasErrno(fd.error(), EISDIR)) {
    return AssetStorage::Stage();
  }
  return fd.error();
}

Error Local::PutStaged(const Context& ctx, const domain::AssetObject& object, StagedFile& file,
                       int64_t size, std::string_view content_type) const {
  if (!file.linkable()) return AssetStorage::PutStaged(ctx, object, file, size, content_type);
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ResolveForWrite(root_, object));
  if (Error err = ctx.Err()) return err;
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return SysError("stat", "staged asset file", errno);
  if (st.st_size != size) return ErrAssetSizeMismatch;
  if (::fsync(file.fd()) != 0) return SysError("sync", "asset file", errno);
  const std::string parent = filepath::Dir(object.key);
  PLUVO_ASSIGN_OR_RETURN(UniqueFd dir, root.OpenFile(parent, O_RDONLY | O_DIRECTORY));
  // The descriptor's link in /proc names the nameless file; the new name is one element
  // in a directory resolved below the root, and linkat never replaces an existing entry.
  const std::string staged = "/proc/self/fd/" + std::to_string(file.fd());
  if (::linkat(AT_FDCWD, staged.c_str(), dir.get(), filepath::Base(object.key).c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
    // The key's directory lies on another file system than the root.
    if (errno == EXDEV) return AssetStorage::PutStaged(ctx, object, file, size, content_type);
    return SysError("link", object.key, errno);
  }
  return catalogfiles::SyncDirectory(root, parent);
}

Error Local::Remove(const Context& ctx, const domain::AssetObject& object) const {
  if (Error err = ctx.Err()) return err;
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, Resolve(root_, object));
  return root.Remove(object.key);
}

}  // namespace pluvo::service::assetstorage
