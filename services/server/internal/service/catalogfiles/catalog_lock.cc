/*
 * Takes and gives up an exclusive flock on a file inside a confined root. LockCatalogRoot makes
 * one attempt: it inspects the name, opens it, inspects the descriptor, locks it and moves it into
 * the returned CatalogLock. LockCatalogRootForRead repeats that whole attempt while the error is
 * the busy one. Destruction and move assignment both give the lock up through Release.
 */
#include "services/server/internal/service/catalogfiles/catalog_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::service::catalogfiles {
namespace {

Error InvalidLockFile() { return Errorf("%w: invalid lock file", domain::ErrInvalidCatalogData); }

}  // namespace

CatalogLock& CatalogLock::operator=(CatalogLock&& other) noexcept {
  // Without this test a self-move would release the very lock it should keep.
  if (this != &other) {
    Release().Ignore();
    file_ = std::move(other.file_);
  }
  return *this;
}

Error CatalogLock::Release() {
  if (!file_) return Error();
  Error unlocked;
  if (::flock(file_.get(), LOCK_UN) != 0)
    unlocked = SysError("unlock", kCatalogLockFileName, errno);
  Error closed;
  // Tried even when the unlock failed, so the descriptor is given up either way.
  if (file_.Close() != 0) closed = SysError("close", kCatalogLockFileName, errno);
  return Join(unlocked, closed);
}

Result<CatalogLock> LockCatalogRoot(const ConfinedRoot& root) {
  const std::string name(kCatalogLockFileName);
  Result<struct stat> st = root.Stat(name);
  if (st.ok()) {
    if (!S_ISREG(st->st_mode)) return InvalidLockFile();
  } else if (Is(st.error(), kErrSymlinkInRoot)) {
    return InvalidLockFile();
  } else if (!IsNotExist(st.error())) {
    return st.error();
  }
  // O_NONBLOCK: a pipe planted in the meantime must not hang the open.
  Result<UniqueFd> opened = root.OpenFile(name, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!opened.ok()) {
    if (Is(opened.error(), kErrSymlinkInRoot) || HasErrno(opened.error(), EISDIR) ||
        HasErrno(opened.error(), ENXIO)) {
      return InvalidLockFile();
    }
    return opened.error();
  }
  UniqueFd file = std::move(*opened);
  struct stat opened_st {};
  // The name may have come to mean another file since Stat; the descriptor cannot, so its type
  // decides.
  if (::fstat(file.get(), &opened_st) != 0 || !S_ISREG(opened_st.st_mode)) {
    return InvalidLockFile();
  }
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    if (code == EINTR) continue;
    Error cause = SysError("flock", name, code);
    if (code == EWOULDBLOCK) {
      return Errorf("%w: locking metadata: %w", domain::ErrCatalogMetadataBusy, cause);
    }
    // The system's text only: callers test for the conflict, not for an errno.
    return Errorf("%w: locking metadata: %v", domain::ErrCatalogConflict, cause.Message());
  }
  return CatalogLock(std::move(file));
}

Result<CatalogLock> LockCatalogRootForRead(const Context& ctx, const ConfinedRoot& root,
                                           const TimeSource& time) {
  const TimeSource::time_point deadline = time.Now() + kReadLockPatience;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    Result<CatalogLock> lock = LockCatalogRoot(root);
    // Success and every error but busy end the wait at once.
    if (lock.ok() || !Is(lock.error(), domain::ErrCatalogMetadataBusy)) return lock;
    TimeSource::time_point now = time.Now();
    if (now >= deadline) return lock.error();
    // Capped at the deadline: a try failing at 990 ms sleeps until 1000, not 1010, and the check
    // below then returns the busy error without another try.
    time.SleepUntil(std::min(now + kReadLockRetry, deadline), ctx.StopToken());
    if (ctx.Done()) return ctx.Err();
    if (time.Now() >= deadline) return lock.error();
  }
}

}  // namespace pluvo::service::catalogfiles
