/*
 * Ties reads to a context and copies a stream to a descriptor in bounded chunks. The context is
 * looked at only between reads, so one already under way is not interrupted here.
 */
#include "services/server/internal/service/assetstorage/context_reader.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"

namespace pluvo::service::assetstorage {
namespace {

constexpr size_t kCopyChunk = 256 * 1024;

}  // namespace

Result<size_t> ContextReader::Read(char* buffer, size_t size) {
  if (Error err = ctx_.Err()) return err;
  return in_.Read(buffer, size);
}

Result<int64_t> CopyToFile(Reader& in, int fd, int64_t limit) {
  auto buffer = std::make_unique<char[]>(kCopyChunk);
  int64_t copied = 0;
  while (copied < limit) {
    // The last request shrinks to fit: with limit 300000 and full reads, 262144 bytes are asked
    // for, then 37856.
    size_t want = static_cast<size_t>(std::min<int64_t>(kCopyChunk, limit - copied));
    PLUVO_ASSIGN_OR_RETURN(size_t n, in.Read(buffer.get(), want));
    if (n == 0) break;
    if (int code = WriteAll(fd, std::string_view(buffer.get(), n))) {
      return SysError("write", "asset file", code);
    }
    copied += static_cast<int64_t>(n);
  }
  return copied;
}

}  // namespace pluvo::service::assetstorage
