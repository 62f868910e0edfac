/*
 * Splits an absolute path into its deepest existing part and the names below it, resolves the
 * links of the first and joins the second back on.
 */
#include "services/server/internal/platform/fsutil/canonical_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"

namespace pluvo::platform::fsutil {

Result<std::string> CanonicalPath(std::string_view path) {
  PLUVO_ASSIGN_OR_RETURN(std::string existing, filepath::Abs(path));
  std::vector<std::string> missing;  // nearest to the leaf first
  for (;;) {
    struct stat st {};
    // With lstat a dangling link counts as existing, so it goes to EvalSymlinks and is not kept as
    // a missing name.
    if (::lstat(existing.c_str(), &st) == 0) break;
    int code = errno;
    // ENOTDIR: an ancestor is a file; the walk reaches it and reports it below.
    if (code != ENOENT && code != ENOTDIR) return SysError("lstat", existing, code);
    std::string parent = filepath::Dir(existing);
    // The root is its own parent, which ends the walk.
    if (parent == existing) return SysError("lstat", existing, code);
    missing.push_back(filepath::Base(existing));
    existing = parent;
  }
  PLUVO_ASSIGN_OR_RETURN(std::string resolved, filepath::EvalSymlinks(existing));
  if (!missing.empty()) {
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return SysError("stat", resolved, errno);
    if (!S_ISDIR(st.st_mode)) return Errorf("path parent is not a directory: %s", existing);
  }
  // If only /a exists of /a/b/c, missing holds c, b and is read backwards to give /a/b/c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    resolved = filepath::Join(resolved, *it);
  }
  return resolved;
}

}  // namespace pluvo::platform::fsutil
