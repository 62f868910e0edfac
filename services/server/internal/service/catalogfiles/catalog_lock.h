// The advisory catalog lock of one catalog root: `.asset-catalog.lock`, held with flock by
// exactly one holder at a time, in this process or another. Writers take it without
// waiting; readers wait for it briefly.
//
//   PLUVO_ASSIGN_OR_RETURN(catalogfiles::CatalogLock lock, catalogfiles::LockCatalogRoot(root));
//   ... change the catalog ...
//   PLUVO_TRY(lock.Release());
#pragma once

#include <chrono>
#include <string_view>

#include "packages/base/clock.h"
#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::service::catalogfiles {

// The lock file at the top of a catalog root; empty, mode 0600, never removed.
inline constexpr std::string_view kCatalogLockFileName = ".asset-catalog.lock";

// How long and how often LockCatalogRootForRead tries.
inline constexpr std::chrono::milliseconds kReadLockPatience{1000};
inline constexpr std::chrono::milliseconds kReadLockRetry{20};

// The exclusive lock, held until Release or destruction. Every lock opens its own file,
// so two locks conflict inside one process as well.
class CatalogLock {
 public:
  CatalogLock() = default;
  CatalogLock(CatalogLock&&) = default;
  CatalogLock& operator=(CatalogLock&& other) noexcept;
  ~CatalogLock() { Release().Ignore(); }

  bool Held() const { return static_cast<bool>(file_); }
  // Unlocks and closes the lock file; both failures joined. Releasing again succeeds.
  [[nodiscard]] Error Release();

 private:
  friend Result<CatalogLock> LockCatalogRoot(const ConfinedRoot& root);
  explicit CatalogLock(UniqueFd file) : file_(std::move(file)) {}

  UniqueFd file_;
};

// Takes the lock without waiting. The lock file is created when missing; one that is not
// a regular file gives "invalid catalog data: invalid lock file", a lock held elsewhere
// "catalog conflict: metadata is busy: locking metadata: ..." (the metadata-busy error),
// any other lock failure "catalog conflict: locking metadata: ...".
[[nodiscard]] Result<CatalogLock> LockCatalogRoot(const ConfinedRoot& root);

// The same lock for readers: while it is busy, tried again every 20 ms for at most one
// second, then the last busy error. Ends early with ctx's error.
[[nodiscard]] Result<CatalogLock> LockCatalogRootForRead(const Context& ctx,
                                                         const ConfinedRoot& root,
                                                         const TimeSource& time = RealTime());

}  // namespace pluvo::service::catalogfiles
