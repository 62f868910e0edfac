#include "packages/base/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "packages/base/result.h"
#include "packages/base/sys_error.h"

namespace pluvo {

Error MkdirAll(std::string_view path, mode_t mode) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", p, ENOTDIR);
  }
  // Parent first: strip trailing slashes, then the last element.
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  if (j > 1) {
    PLUVO_TRY(MkdirAll(std::string_view(p).substr(0, j - 1), mode));
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", p, code);
  }
  return Error();
}

}  // namespace pluvo
