/*
 * Gives callers a file path for a stored asset, whichever backend holds it. For the local backend
 * Acquire hands out the store's own path; otherwise it streams the object into a new temporary
 * directory. The AssetLease owns that directory and removes it on Release, while an empty
 * temp_dir_ marks a path that is not its to delete.
 */
#include "services/server/internal/service/assetstorage/acquire.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/service/assetstorage/context_reader.h"

namespace pluvo::service::assetstorage {
namespace {

void RemoveTree(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

Result<std::string> MakeTempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "pluvo-asset-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return SysError("mkdtemp", pattern, errno);
  return pattern;
}

// Copies the stream into path, created exclusively; the copy's error, else the close's,
// else the limit's.
Error Materialize(const Context& ctx, Reader& stream, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return SysError("open", path, errno);
  ContextReader in(ctx, stream);
  // The limit is one byte above the maximum, so an object of exactly the maximum size passes and a
  // longer one shows itself by copying one byte more.
  Result<int64_t> copied = CopyToFile(in, fd.get(), kMaxMaterializedBytes + 1);
  Error closed;
  if (fd.Close() != 0) closed = SysError("close", path, errno);
  if (!copied.ok()) return copied.error();
  if (closed) return closed;
  if (*copied > kMaxMaterializedBytes) return ErrAssetTooLargeToMaterialize;
  return Error();
}

}  // namespace

AssetLease::AssetLease(AssetLease&& other) noexcept
    : path_(std::move(other.path_)), temp_dir_(std::move(other.temp_dir_)) {
  // A moved-from string has no specified value, so both are cleared; otherwise two leases could
  // remove the same directory.
  other.path_.clear();
  other.temp_dir_.clear();
}

AssetLease& AssetLease::operator=(AssetLease&& other) noexcept {
  if (this != &other) {
    // Removes the directory held so far, whose path the next lines overwrite.
    Release();
    path_ = std::move(other.path_);
    temp_dir_ = std::move(other.temp_dir_);
    other.path_.clear();
    other.temp_dir_.clear();
  }
  return *this;
}

void AssetLease::Release() {
  if (!temp_dir_.empty()) RemoveTree(temp_dir_);
  temp_dir_.clear();
  path_.clear();
}

Result<AssetLease> Acquire(const Context& ctx, const AssetStorage& store,
                           const domain::AssetObject& object) {
  if (Error err = ctx.Err()) return err;
  if (store.Backend() == config::assetstorage::kBackendLocal) {
    PLUVO_ASSIGN_OR_RETURN(std::string path, store.LocalPath(object));
    return AssetLease(std::move(path), "");
  }
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ReadCloser> stream, store.Open(ctx, object));
  Result<std::string> dir = MakeTempDir();
  if (!dir.ok()) {
    stream->Close().Ignore();
    return dir.error();
  }
  // Only the extension of the key is kept: "a/b.png" becomes "source.png".
  std::string path = filepath::Join(*dir, "source" + filepath::Ext(filepath::Base(object.key)));
  Error err = Materialize(ctx, *stream, path);
  stream->Close().Ignore();
  if (err) {
    // No lease owns the directory yet, so a failed copy must remove it here.
    RemoveTree(*dir);
    return err;
  }
  return AssetLease(std::move(path), std::move(*dir));
}

}  // namespace pluvo::service::assetstorage
