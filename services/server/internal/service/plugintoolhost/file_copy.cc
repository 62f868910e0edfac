/*
 * Moves bytes between descriptors the caller has opened, and makes and deletes temporary
 * directories, on plain POSIX calls and std::filesystem.
 */
#include "services/server/internal/service/plugintoolhost/file_copy.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"

namespace pluvo::service::plugintoolhost {
namespace {

constexpr size_t kCopyChunk = 256 * 1024;

}  // namespace

Result<int64_t> CopyWithin(const Context& ctx, int src, int dst, int64_t limit) {
  std::string buffer(kCopyChunk, '\0');
  int64_t copied = 0;
  while (copied < limit) {
    if (Error err = ctx.Err()) return err;
    // With a limit of 300000 the first read asks for 262144 bytes and, once those came, the next
    // for 37856, so the copy cannot pass the limit.
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - copied, kCopyChunk));
    const ssize_t n = ::read(src, buffer.data(), want);
    if (n < 0) {
      // An interrupted read has moved nothing; going round again also looks at ctx before the
      // retry.
      if (errno == EINTR) continue;
      return SysError("read", "", errno);
    }
    if (n == 0) break;
    if (int code = WriteAll(dst, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      return SysError("write", "", code);
    }
    copied += n;
  }
  return copied;
}

std::string SystemTempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<std::string> MakeTempDir(std::string_view parent, std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so pattern becomes the new directory's path.
  std::string pattern = filepath::Join(parent, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return SysError("mkdtemp", pattern, errno);
  return pattern;
}

void RemoveTree(const std::string& path) {
  // This overload reports filesystem errors through its argument instead of throwing, which
  // matters because ~RemovedTree ends up here.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace pluvo::service::plugintoolhost
