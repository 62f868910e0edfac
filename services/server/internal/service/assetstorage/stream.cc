/*
 * Serves asset bytes from memory or from a descriptor, each source keeping its own position, which
 * Read advances and Seek resets.
 */
#include "services/server/internal/service/assetstorage/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "packages/base/sys_error.h"

namespace pluvo::service::assetstorage {

Result<size_t> StringReader::Read(char* buffer, size_t size) {
  size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error StringReader::Seek(int64_t offset) {
  // The end itself is a valid offset: with 5 bytes, Seek(5) succeeds and the next Read gives 0,
  // while Seek(6) fails and leaves pos_ unchanged.
  if (offset < 0 || static_cast<uint64_t>(offset) > data_.size()) {
    return Error("seek outside the data", ErrorKind::kInvalidInput);
  }
  pos_ = static_cast<size_t>(offset);
  return Error();
}

Result<size_t> FileReader::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    // A signal that arrives before any byte is read is no failure, so the read is tried again.
    if (errno != EINTR) return SysError("read", "asset stream", errno);
  }
}

Error FileReader::Seek(int64_t offset) {
  if (::lseek(fd_.get(), offset, SEEK_SET) < 0) return SysError("seek", "asset stream", errno);
  return Error();
}

}  // namespace pluvo::service::assetstorage
