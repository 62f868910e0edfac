/*
 * Opens a catalog directory, locks it against other holders of the same lock file, and publishes
 * files in it through a flushed temporary file. Files are reached relative to descriptors of
 * directories under the ConfinedRoot that OpenCatalogRoot returns. WriteCatalogFile neither takes
 * nor checks the lock, so keeping writers apart is up to callers that hold a CatalogLock.
 */
#include "services/server/internal/service/assetlayout/catalog_root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::service::assetlayout {

namespace {

Error MetadataRootNotDirectory() {
  return Errorf("%w: metadata root is not a directory", domain::ErrInvalidCatalogData);
}

Error InvalidLockFile() { return Errorf("%w: invalid lock file", domain::ErrInvalidCatalogData); }

// A descriptor of the directory that holds name inside root, and name's last element.
Result<UniqueFd> OpenParent(const ConfinedRoot& root, std::string_view name) {
  std::string parent = filepath::Dir(name);
  return root.OpenFile(parent, O_RDONLY | O_DIRECTORY);
}

Result<std::string> TempName(std::string_view base) {
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  return "." + std::string(base) + ".tmp-" + suffix;
}

// Writes and flushes the temporary file; it is removed again when any step fails.
Error WriteTemp(int dirfd, const std::string& temp, std::string_view data) {
  UniqueFd fd(
      ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Nothing was created here, so there is nothing to remove: with O_EXCL the name may be another
  // writer's file.
  if (!fd) return SysError("open", temp, errno);
  Error err;
  // The mode given to openat is cut by the umask; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) err = SysError("chmod", temp, errno);
  if (!err) {
    if (int code = WriteAll(fd.get(), data)) err = SysError("write", temp, code);
  }
  // The bytes must be on disk before the final name points at them, or a crash could leave that
  // name on a partial file.
  if (!err && ::fsync(fd.get()) != 0) err = SysError("sync", temp, errno);
  if (fd.Close() != 0 && !err) err = SysError("close", temp, errno);
  if (err) ::unlinkat(dirfd, temp.c_str(), 0);
  return err;
}

}  // namespace

Result<ConfinedRoot> OpenCatalogRoot(std::string_view dir) {
  std::string path(dir);
  struct stat before {};
  // lstat looks at a link itself, so a link to a directory is refused too.
  if (::lstat(path.c_str(), &before) != 0) return SysError("lstat", path, errno);
  if (!S_ISDIR(before.st_mode)) return MetadataRootNotDirectory();
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(path));
  // The directory opened must be the one inspected: a link swapped in between is refused.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd self, root.OpenFile(".", O_RDONLY | O_DIRECTORY));
  struct stat after {};
  if (::fstat(self.get(), &after) != 0) return SysError("fstat", path, errno);
  // An inode number is unique only within its device, so both are compared.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return MetadataRootNotDirectory();
  }
  return root;
}

CatalogLock& CatalogLock::operator=(CatalogLock&& other) noexcept {
  if (this != &other) {
    Release().Ignore();
    file_ = std::move(other.file_);
  }
  return *this;
}

// Closing the descriptor gives up the flock. The lock file stays: were it unlinked, two processes
// could each lock a different file of the same name.
Error CatalogLock::Release() {
  if (!file_) return Error();
  if (file_.Close() != 0) return SysError("close", kCatalogLockFileName, errno);
  return Error();
}

Result<CatalogLock> LockCatalogRoot(const ConfinedRoot& root) {
  const std::string name(kCatalogLockFileName);
  PLUVO_ASSIGN_OR_RETURN(UniqueFd dir, root.OpenFile(".", O_RDONLY | O_DIRECTORY));
  struct stat st {};
  // A missing file is fine, since the open below creates it.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return InvalidLockFile();
  } else if (errno != ENOENT) {
    return Errorf("%w: locking metadata: %w", domain::ErrCatalogConflict,
                  SysError("lstat", name, errno));
  }
  // O_NONBLOCK: a pipe planted in the meantime must not hang the open.
  UniqueFd file(::openat(dir.get(), name.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return InvalidLockFile();
    return Errorf("%w: locking metadata: %w", domain::ErrCatalogConflict,
                  SysError("open", name, errno));
  }
  // Checks the file actually opened, as the name may have changed hands since the fstatat above.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return InvalidLockFile();
  // LOCK_NB answers at once instead of waiting: a lock held elsewhere becomes the busy error,
  // other failures a conflict, and only an interrupted call is retried.
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    if (code == EINTR) continue;
    Error cause = SysError("flock", name, code);
    if (code == EWOULDBLOCK) {
      return Errorf("%w: locking metadata: %w", domain::ErrCatalogMetadataBusy, cause);
    }
    return Errorf("%w: locking metadata: %w", domain::ErrCatalogConflict, cause);
  }
  return CatalogLock(std::move(file));
}

Error WriteCatalogFile(const ConfinedRoot& root, std::string_view name, std::string_view data,
                       bool replace) {
  std::string parent = filepath::Dir(name);
  std::string base = filepath::Base(name);
  // A bare name has the parent ".", the root itself; for "a/b/c" the directories a/b are made
  // first.
  if (parent != ".") PLUVO_TRY(root.MkdirAll(parent, 0700));
  PLUVO_ASSIGN_OR_RETURN(UniqueFd dir, OpenParent(root, name));
  PLUVO_ASSIGN_OR_RETURN(std::string temp, TempName(base));
  // The temporary file sits beside its target because rename and link work only within one file
  // system.
  PLUVO_TRY(WriteTemp(dir.get(), temp, data));

  Error published;
  if (replace) {
    // The rename swaps the name in one step: a reader opens either the old file or the whole new
    // one.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), base.c_str()) != 0) {
      published = SysError("rename", std::string(name), errno);
    }
  } else {
    // A hard link never replaces: a file that appeared meanwhile makes this fail.
    if (::linkat(dir.get(), temp.c_str(), dir.get(), base.c_str(), 0) != 0) {
      published = SysError("link", std::string(name), errno);
    }
  }
  // After a rename the temporary name is gone already; after a link or a failure it goes.
  if (::unlinkat(dir.get(), temp.c_str(), 0) != 0 && errno != ENOENT && !published) {
    published = SysError("remove", temp, errno);
  }
  // Flushing the file did not cover its directory entry; this makes the new name survive a crash.
  // An error from here on does not mean that nothing changed, as the file is already visible under
  // its final name.
  if (!published && ::fsync(dir.get()) != 0) published = SysError("sync", parent, errno);
  if (published) return Errorf("publishing metadata: %w", published);
  return Error();
}

}  // namespace pluvo::service::assetlayout
