// Errors of system calls in the form "open /path/x: no such file or directory", with the
// errno kept as the error's payload so callers can test it through any number of wraps.
//
//   int fd = ::open(path.c_str(), O_RDONLY);
//   if (fd < 0) return pluvo::SysError("open", path, errno);
//   if (pluvo::IsNotExist(err)) { ... }        // or pluvo::HasErrno(err, EACCES)
#pragma once

#include <string_view>

#include "packages/base/error.h"

namespace pluvo {

struct SysErrno {
  int code = 0;
};

// "op path: reason" (without the path when it is empty); ENOENT is kind not found,
// EACCES and EPERM kind denied, everything else internal.
[[nodiscard]] Error SysError(std::string_view op, std::string_view path, int code);

// The errno of the first system error in err's chain, or 0.
[[nodiscard]] int ErrnoOf(const Error& err);
[[nodiscard]] bool HasErrno(const Error& err, int code);
[[nodiscard]] bool IsNotExist(const Error& err);  // ENOENT
[[nodiscard]] bool IsExist(const Error& err);     // EEXIST
// Whether a system error anywhere in err's chain says the file system is out of space or of
// quota (ENOSPC, EDQUOT).
[[nodiscard]] bool IsNoSpace(const Error& err);

}  // namespace pluvo
