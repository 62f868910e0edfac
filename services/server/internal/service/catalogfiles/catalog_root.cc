/*
 * Opens a directory as a ConfinedRoot, checks a relative path below one component by component,
 * and fsyncs a directory inside it. Files below the root are reached through ConfinedRoot; the
 * rules on links, file types and path form are added here and reported as ErrInvalidCatalogData,
 * while other failures keep the system's error. CheckPath judges the tree as it is at the moment
 * of the call and keeps nothing open.
 */
#include "services/server/internal/service/catalogfiles/catalog_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::service::catalogfiles {
namespace {

Error MetadataRootNotDirectory() {
  return Errorf("%w: metadata root is not a directory", domain::ErrInvalidCatalogData);
}

}  // namespace

Result<ConfinedRoot> OpenCatalogRoot(std::string_view dir) {
  std::string path(dir);
  struct stat before {};
  // lstat describes a link itself, so a link to a directory fails the S_ISDIR test below.
  if (::lstat(path.c_str(), &before) != 0) return SysError("lstat", path, errno);
  if (!S_ISDIR(before.st_mode)) return MetadataRootNotDirectory();
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(path));
  // The directory opened must be the one inspected: a link swapped in between is refused.
  PLUVO_ASSIGN_OR_RETURN(struct stat after, root.Stat("."));
  // An inode number is unique only within its file system, so the device must match too.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return MetadataRootNotDirectory();
  }
  return root;
}

Error CheckPath(const ConfinedRoot& root, std::string_view path, bool allow_missing) {
  // Clean form rules out "sub//a", "./sub" and "sub/", but "." and "../a" are already clean; the
  // loop refuses those.
  if (path.empty() || path[0] == '/' || path.find('\\') != std::string_view::npos ||
      filepath::Clean(path) != path) {
    return domain::ErrInvalidCatalogData;
  }
  size_t end = 0;
  // For "a/b.png" the prefixes examined are "a" and then "a/b.png"; end goes 0, 2, 8 and so passes
  // the size, 7. Each link is thus met as the last part of some prefix.
  while (end < path.size()) {
    size_t slash = path.find('/', end);
    const bool last = slash == std::string_view::npos;
    if (last) slash = path.size();
    std::string_view component = path.substr(end, slash - end);
    if (component == "." || component == "..") return domain::ErrInvalidCatalogData;
    std::string_view prefix = path.substr(0, slash);
    Result<struct stat> st = root.Stat(prefix);
    if (!st.ok()) {
      if (Is(st.error(), kErrSymlinkInRoot)) return domain::ErrInvalidCatalogData;
      // Nothing can exist below a missing component, so the rest needs no look.
      if (allow_missing && IsNotExist(st.error())) return Error();
      return st.error();
    }
    const bool dir = S_ISDIR(st->st_mode);
    if (!last && !dir) return domain::ErrInvalidCatalogData;
    if (last && !dir && !S_ISREG(st->st_mode)) return domain::ErrInvalidCatalogData;
    end = slash + 1;
  }
  return Error();
}

Error SyncDirectory(const ConfinedRoot& root, std::string_view dir) {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root.OpenFile(dir, O_RDONLY | O_DIRECTORY));
  // A file system that cannot flush directories (EINVAL) has nothing to flush.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return SysError("sync", filepath::Join(root.Name(), dir), errno);
  }
  return Error();
}

}  // namespace pluvo::service::catalogfiles
