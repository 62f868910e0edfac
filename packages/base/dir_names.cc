/*
 * Lists a directory in one pass and sorts the names afterwards.
 */
#include "packages/base/dir_names.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "packages/base/sys_error.h"

namespace pluvo {

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure: only errno, cleared first, tells them
  // apart.
  errno = 0;
  while (struct dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved now because closedir may change errno.
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return SysError("readdir", dir, read_errno);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pluvo
