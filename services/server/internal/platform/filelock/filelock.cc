/*
 * Takes an flock lock by opening the lock file and keeping its descriptor in the returned Lock, so
 * closing that descriptor is what releases the lock. Try and TryShared differ only in the mode
 * they pass to TryLock.
 */
#include "services/server/internal/platform/filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "packages/base/sys_error.h"

namespace pluvo::platform::filelock {

Result<Lock> internal::TryLock(const std::string& path, bool exclusive) {
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return SysError("open", path, errno);
  // With LOCK_NB a conflicting lock gives EWOULDBLOCK instead of a wait.
  int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(file.get(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int code = errno;
    if (code == EWOULDBLOCK) return ErrDirectoryInUse;
    return SysError("flock", path, code);
  }
  return Lock(std::move(file));
}

Error Lock::Close() {
  if (!file_) return Error();
  if (file_.Close() != 0) return SysError("close", "", errno);
  return Error();
}

Result<Lock> Try(const std::string& path) { return internal::TryLock(path, true); }

Result<Lock> TryShared(const std::string& path) { return internal::TryLock(path, false); }

}  // namespace pluvo::platform::filelock
