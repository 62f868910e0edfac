// The confined metadata root of an asset library and the two file operations its
// bookkeeping needs: the exclusive catalog lock and publishing a catalog file whole.
//
//   PLUVO_ASSIGN_OR_RETURN(ConfinedRoot meta, OpenCatalogRoot(metadata_dir));
//   PLUVO_ASSIGN_OR_RETURN(CatalogLock lock, LockCatalogRoot(meta));
//   PLUVO_TRY(WriteCatalogFile(meta, "library-layout.json", bytes, /*replace=*/false));
//   PLUVO_TRY(lock.Release());
#pragma once

#include <string_view>

#include "packages/base/confined_root.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::service::assetlayout {

// The lock file inside a metadata root.
inline constexpr std::string_view kCatalogLockFileName = ".asset-catalog.lock";

// Opens dir as a confined root. A missing directory gives the look-up error; a file or a
// symbolic link in its place gives "invalid catalog data: metadata root is not a
// directory".
[[nodiscard]] Result<ConfinedRoot> OpenCatalogRoot(std::string_view dir);

// An exclusive advisory lock on the catalog lock file of one root, held until Release or
// destruction. Two locks conflict inside one process as well.
class CatalogLock {
 public:
  CatalogLock() = default;
  CatalogLock(CatalogLock&&) = default;
  CatalogLock& operator=(CatalogLock&& other) noexcept;
  ~CatalogLock() { Release().Ignore(); }

  bool Held() const { return static_cast<bool>(file_); }
  // Releases the lock; the error of closing the file, if any. Releasing again succeeds.
  [[nodiscard]] Error Release();

 private:
  friend Result<CatalogLock> LockCatalogRoot(const ConfinedRoot& root);
  explicit CatalogLock(UniqueFd file) : file_(std::move(file)) {}

  UniqueFd file_;
};

// Takes the exclusive lock without waiting. The lock file is created with mode 0600 when
// missing; one that is not a regular file gives "invalid catalog data: invalid lock
// file", a lock held elsewhere "catalog conflict: metadata is busy: locking metadata: ...",
// and any other failure "catalog conflict: locking metadata: ...".
[[nodiscard]] Result<CatalogLock> LockCatalogRoot(const ConfinedRoot& root);

// Publishes data as name inside root: missing parent directories are created (0700), the
// bytes go to a new temporary file (0600) that is flushed and then renamed over name
// (replace) or linked to it, which fails when name exists (create-only); the directory is
// flushed last. A failure of that last step reads "publishing metadata: ...".
[[nodiscard]] Error WriteCatalogFile(const ConfinedRoot& root, std::string_view name,
                                     std::string_view data, bool replace);

}  // namespace pluvo::service::assetlayout
