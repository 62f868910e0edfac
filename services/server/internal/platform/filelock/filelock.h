// Non-blocking advisory locks on a lock file, held for as long as the Lock lives. The
// locks are flock locks on separate open files, so two Locks on one path conflict also
// inside one process: a shared lock excludes exclusive ones, an exclusive lock all others.
//
//   PLUVO_ASSIGN_OR_RETURN(filelock::Lock lock, filelock::Try(dir + "/.use.lock"));
//   ... the directory is ours ...
//   PLUVO_TRY(lock.Close());   // or let the Lock go out of scope
//
// A lock held elsewhere fails at once with ErrDirectoryInUse; callers that want to wait
// retry themselves.
#pragma once

#include <string>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::platform::filelock {

// "directory is in use by another process": the lock is held in a conflicting mode.
inline const Error ErrDirectoryInUse =
    Sentinel("directory is in use by another process", ErrorKind::kConflict);

class Lock;

namespace internal {
Result<Lock> TryLock(const std::string& path, bool exclusive);
}  // namespace internal

class Lock {
 public:
  Lock() = default;  // holds nothing
  Lock(Lock&&) = default;
  Lock& operator=(Lock&& other) noexcept {
    if (this != &other) {
      Close().Ignore();
      file_ = std::move(other.file_);
    }
    return *this;
  }
  ~Lock() { Close().Ignore(); }

  bool Held() const { return static_cast<bool>(file_); }

  // Releases the lock by closing the file and gives the close error. Closing again, or
  // closing a Lock that holds nothing, succeeds.
  [[nodiscard]] Error Close();

 private:
  friend Result<Lock> internal::TryLock(const std::string& path, bool exclusive);
  explicit Lock(UniqueFd file) : file_(std::move(file)) {}

  UniqueFd file_;
};

// An exclusive lock on path. The file is created with mode 0600 when missing and is
// never truncated or removed.
[[nodiscard]] Result<Lock> Try(const std::string& path);
// A shared lock on path, created the same way.
[[nodiscard]] Result<Lock> TryShared(const std::string& path);

}  // namespace pluvo::platform::filelock
