/*
 * Creates and discards project directories by working in a randomly named sibling, so that a
 * single rename is what makes the final name appear or vanish. Creation writes the marker into the
 * sibling and then renames it into place; discarding renames first and deletes afterwards. The
 * name check and the name generator share the prefix and the suffix length, so they have to change
 * together.
 */
#include "services/server/internal/service/projects/unfinished_project_dir.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"
#include "services/server/internal/service/projects/create_pending_marker.h"
#include "services/server/internal/service/projects/directory_move.h"

namespace pluvo::service::projects {
namespace {

// Eight random bytes become sixteen hexadecimal digits, hence the factor of two in the name check.
constexpr size_t kSuffixBytes = 8;

// rename(2) that never replaces to; where the file system cannot promise that, a plain
// rename, which replaces at most an empty directory. EEXIST when to is taken.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL means that the file system does not know the flag, ENOSYS that the kernel lacks the
  // call. Other errors are final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno == ENOTEMPTY ? EEXIST : errno;
}

Result<std::string> UnfinishedSibling(const std::string& dir) {
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(kSuffixBytes));
  return filepath::Join(filepath::Dir(dir), std::string(kUnfinishedProjectDirPrefix) + suffix);
}

}  // namespace

bool IsUnfinishedProjectDirName(std::string_view name) {
  if (!strings::HasPrefix(name, kUnfinishedProjectDirPrefix)) return false;
  const std::string_view suffix = name.substr(kUnfinishedProjectDirPrefix.size());
  if (suffix.size() != 2 * kSuffixBytes) return false;
  for (char c : suffix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error MakeMarkedProjectDirectory(const std::string& dir, mode_t mode, std::string_view content,
                                 bool* made) {
  *made = false;
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as an existing dir.
  if (::lstat(dir.c_str(), &st) == 0) return Error();
  if (errno != ENOENT) return SysError("lstat", dir, errno);
  PLUVO_TRY(MkdirAll(filepath::Dir(dir), mode));
  PLUVO_ASSIGN_OR_RETURN(std::string staging, UnfinishedSibling(dir));
  if (::mkdir(staging.c_str(), mode) != 0) return SysError("mkdir", staging, errno);
  Error err = WriteProjectCreatePendingMarker(staging, content);
  if (!err) {
    // On EEXIST err stays empty and *made false: the staging directory is removed and the call
    // succeeds without having made anything.
    const int code = RenameNoReplace(staging, dir);
    if (code == 0) {
      *made = true;
    } else if (code != EEXIST) {
      err = SysError("rename", staging, code);
    }
  }
  if (!*made) {
    internal::RemoveDirectoryTree(staging).Ignore();
    return err;
  }
  // A sync error is returned with *made already true, since the directory is in place by then.
  return platform::fsutil::SyncParentDir(dir);
}

Error DiscardProjectDirectory(const std::string& dir) {
  PLUVO_ASSIGN_OR_RETURN(std::string staging, UnfinishedSibling(dir));
  if (int code = RenameNoReplace(dir, staging)) return SysError("rename", dir, code);
  if (Error err = internal::RemoveDirectoryTree(staging)) {
    // Only a directory that still carries its marker may take its name again; any other
    // remains stay under the unfinished name for start-up to remove.
    Result<bool> marked = ProjectCreatePendingMarkerExists(staging);
    // If the name has been taken meanwhile, this rename fails and the remains keep their
    // unfinished name; the removal error is returned either way.
    if (marked.ok() && *marked) RenameNoReplace(staging, dir);
    return err;
  }
  platform::fsutil::SyncDirAfterChange(filepath::Dir(dir));
  return Error();
}

}  // namespace pluvo::service::projects
