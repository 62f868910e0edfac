/*
 * Moves a directory tree by rename, and copies then deletes it when the rename reports EXDEV.
 * MoveDirectory resolves and compares both paths before it touches the disk. The copy descends
 * through CopyEntry, which calls itself for directories and hands regular files to
 * CopyRegularFile, and files and directories are synced before the source is removed. Renames and
 * removals first look at process-wide hooks guarded by hooks_mu, which stand in for the real calls
 * when set.
 */
#include "services/server/internal/service/projects/directory_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"
#include "services/server/internal/service/projects/project_directories.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::projects {
namespace {

constexpr mode_t kCopiedParentMode = 0755;

// Guards the object that Hooks() returns. Hooks() takes no lock itself, so its callers must hold
// this one.
std::mutex hooks_mu;
internal::DirectoryMoveHooks& Hooks() {
  static internal::DirectoryMoveHooks hooks;
  return hooks;
}

// Gives a copy, so the lock is free again before a hook runs and a change of hooks cannot pull the
// function away in mid-call.
internal::DirectoryMoveHooks CurrentHooks() {
  std::lock_guard lock(hooks_mu);
  return Hooks();
}

// A hook's return value takes the place of errno, so both branches end in the same kind of error
// and callers can test it with HasErrno.
Error Rename(const std::string& source, const std::string& target) {
  internal::DirectoryMoveHooks hooks = CurrentHooks();
  int code = 0;
  if (hooks.rename) {
    code = hooks.rename(source, target);
  } else if (::rename(source.c_str(), target.c_str()) != 0) {
    code = errno;
  }
  if (code == 0) return Error();
  return SysError("rename", source + " " + target, code);
}

// Joining keeps both errors findable: for EPERM the result matches ErrProjectDirectoryMoveDenied
// and HasErrno(err, EPERM) still holds. Other codes pass through unchanged.
Error ClassifyDirectoryMoveError(const Error& err) {
  if (HasErrno(err, EBUSY)) return Join(domain::ErrProjectDirectoryInUse, err);
  if (HasErrno(err, EACCES) || HasErrno(err, EPERM)) {
    return Join(domain::ErrProjectDirectoryMoveDenied, err);
  }
  return err;
}

Error CopyRegularFile(const std::string& source, const std::string& target, mode_t perm) {
  // The caller saw a regular file with lstat. If a link has taken its place since, O_NOFOLLOW
  // makes the open fail instead of reading what the link points to.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return SysError("open", source, errno);
  PLUVO_TRY(MkdirAll(filepath::Dir(target), kCopiedParentMode));
  // O_EXCL makes an existing target file an error, so the copy never overwrites anything.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out) return SysError("open", target, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", source, errno);
    }
    if (n == 0) break;
    // Only the n bytes just read are valid. A file of 100000 bytes typically arrives as 65536,
    // then 34464, then 0, which ends the loop.
    if (int code = WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)))) {
      return SysError("write", target, code);
    }
  }
  // The source goes once the copy is complete: the copy must be on the disk by then.
  if (::fsync(out.get()) != 0) return SysError("sync", target, errno);
  // Closed by hand because a destructor could not report a failure, and a failed close must stop
  // the move before the source is removed.
  if (out.Close() != 0) return SysError("close", target, errno);
  return Error();
}

// The entry names of a directory in lexical order, read without following a link there.
Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  // On success the stream owns fd and closedir closes it. Only when fdopendir fails does fd have
  // to be closed here, with errno saved first because close may change it.
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int code = errno;
    ::close(fd);
    return SysError("fdopendir", dir, code);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared before each call, here and at the end of the loop body.
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int code = errno;
  ::closedir(stream);
  if (code != 0) return SysError("readdir", dir, code);
  std::sort(names.begin(), names.end());
  return names;
}

// Depth first, each directory before its entries, entries in lexical order.
Error CopyEntry(const std::string& source, const std::string& target, const struct stat& st) {
  // Keeps the nine permission bits and drops the file type, set-id and sticky bits: 0100755
  // becomes 0755.
  const mode_t perm = st.st_mode & 0777;
  if (S_ISDIR(st.st_mode)) {
    PLUVO_TRY(MkdirAll(target, perm));
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(source));
    for (const std::string& name : names) {
      const std::string child = filepath::Join(source, name);
      struct stat child_st {};
      // lstat and not stat, so a link is seen as a link and recreated, and the walk never leaves
      // the tree through one.
      if (::lstat(child.c_str(), &child_st) != 0) return SysError("lstat", child, errno);
      PLUVO_TRY(CopyEntry(child, filepath::Join(target, name), child_st));
    }
    // Comes after the loop, when all entries have been made, so that one sync covers their names.
    return platform::fsutil::SyncDir(target);
  }
  if (S_ISLNK(st.st_mode)) {
    // readlink cuts a long text without an error, so a result that fills the buffer may be
    // incomplete. The spare byte settles it: a text of 19 bytes gets a buffer of 20, and 19 < 20
    // ends the loop. If the size was reported as 0, the buffer starts at 1 and doubles until the
    // text fits.
    std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(source.c_str(), text.data(), text.size());
      if (n < 0) return SysError("readlink", source, errno);
      if (static_cast<size_t>(n) < text.size()) {
        text.resize(static_cast<size_t>(n));
        break;
      }
      text.resize(text.size() * 2);
    }
    if (::symlink(text.c_str(), target.c_str()) != 0) return SysError("symlink", target, errno);
    return Error();
  }
  if (S_ISREG(st.st_mode)) return CopyRegularFile(source, target, perm);
  // Devices, pipes and sockets have no content to carry over.
  return Error();
}

Error CopyDirectory(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return Errorf("checking source directory: %w", SysError("stat", source, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("source is not a directory: %s", source);
  struct stat target_st {};
  // lstat makes a dangling link count as an existing target too. Only ENOENT lets the copy begin.
  if (::lstat(target.c_str(), &target_st) == 0) {
    return Errorf("target already exists: %s", target);
  }
  if (errno != ENOENT) {
    return Errorf("checking target directory: %w", SysError("lstat", target, errno));
  }
  return CopyEntry(source, target, st);
}

}  // namespace

Error MoveDirectory(std::string_view source_in, std::string_view target_in) {
  if (strings::TrimSpace(source_in).empty() || strings::TrimSpace(target_in).empty()) {
    return Error("source and target are required");
  }
  const std::string source = workspacepaths::ResolveWorkspaceDir(source_in);
  const std::string target = workspacepaths::ResolveWorkspaceDir(target_in);
  // Checked both ways on the resolved paths. A copy into its own source would meet its own output,
  // and a source inside the target would mean the target already exists.
  if (IsPathWithin(target, source) || IsPathWithin(source, target)) {
    return Errorf("cannot move directory %s into %s", source, target);
  }
  Error err = Rename(source, target);
  if (!err) {
    // Readers rely on the directory being at its new place after a crash too.
    platform::fsutil::SyncDirAfterChange(filepath::Dir(target));
    if (filepath::Dir(source) != filepath::Dir(target)) {
      platform::fsutil::SyncDirAfterChange(filepath::Dir(source));
    }
    return Error();
  }
  // Only EXDEV leads on to the copy. After any other failure the source is still in place and the
  // error goes back classified.
  if (!HasErrno(err, EXDEV)) {
    return Errorf("moving directory to %s: %w", target, ClassifyDirectoryMoveError(err));
  }
  Error copy = CopyDirectory(source, target);
  // The target's own name lives in its parent, so that directory must be synced as well before the
  // source may go.
  if (!copy) copy = platform::fsutil::SyncParentDir(target);
  if (copy) return Errorf("copying directory to %s: %w", target, copy);
  if (Error remove = internal::RemoveDirectoryTree(source)) {
    return Errorf("removing original directory %s (complete copy retained at %s): %w", source,
                  target, remove);
  }
  platform::fsutil::SyncDirAfterChange(filepath::Dir(source));
  return Error();
}

namespace internal {

Error RemoveDirectoryTree(const std::string& path) {
  DirectoryMoveHooks hooks = CurrentHooks();
  if (hooks.remove_all) {
    if (int code = hooks.remove_all(path)) return SysError("unlinkat", path, code);
    return Error();
  }
  // The root is opened on the parent because the tree's own entry has to be removed from there.
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot parent, ConfinedRoot::Open(filepath::Dir(path)));
  return parent.RemoveAll(filepath::Base(path));
}

Error RemoveBelowRoot(const ConfinedRoot& root, const std::string& rel) {
  DirectoryMoveHooks hooks = CurrentHooks();
  if (hooks.remove_all) {
    // The hook gets the joined path, while the real removal works with rel below the open root.
    const std::string path = filepath::Join(root.Name(), rel);
    if (int code = hooks.remove_all(path)) return SysError("unlinkat", path, code);
    return Error();
  }
  return root.RemoveAll(rel);
}

// Keeps the hooks it replaces and puts them back on destruction, so nested scopes work as long as
// they end in reverse order.
ScopedDirectoryMoveHooksForTesting::ScopedDirectoryMoveHooksForTesting(DirectoryMoveHooks hooks) {
  std::lock_guard lock(hooks_mu);
  previous_ = std::exchange(Hooks(), std::move(hooks));
}

ScopedDirectoryMoveHooksForTesting::~ScopedDirectoryMoveHooksForTesting() {
  std::lock_guard lock(hooks_mu);
  Hooks() = std::move(previous_);
}

}  // namespace internal
}  // namespace pluvo::service::projects
