/*
 * Borrows strings as a buffer list and drives writev over such a list until it is used up or a
 * call fails.
 */
#include "services/server/internal/platform/logging/writev_all.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pluvo::platform::logging {

int WritevAll(int fd, std::vector<struct iovec>& iov, size_t* written) {
  size_t total = 0;
  size_t at = 0;
  int code = 0;
  while (at < iov.size()) {
    // writev rejects more than IOV_MAX buffers, so a longer list goes out in several calls.
    const int count = static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + at, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
    total += static_cast<size_t>(n);
    // Skips the buffers written whole and advances into a partly written one.
    size_t left = static_cast<size_t>(n);
    while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    // With buffers of 5 and 10 bytes and n = 8, the second goes on at offset 3 with 7 bytes left.
    if (left > 0) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  if (written != nullptr) *written = total;
  return code;
}

// The buffers point into the strings, which must stay alive and unchanged until written.
std::vector<struct iovec> LineBuffers(std::span<const std::string> lines) {
  std::vector<struct iovec> iov;
  iov.reserve(lines.size());
  for (const std::string& line : lines) {
    iov.push_back({const_cast<char*>(line.data()), line.size()});
  }
  return iov;
}

}  // namespace pluvo::platform::logging
