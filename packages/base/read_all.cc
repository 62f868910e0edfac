/*
 * Drains a descriptor into a string in blocks of up to 64 KiB.
 */
#include "packages/base/read_all.h"

#include <unistd.h>

#include <cerrno>

namespace pluvo {

int ReadAll(int fd, std::string* out, size_t max_bytes) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out->append(buffer, static_cast<size_t>(n));
    // Checked after appending, so out can exceed the bound; text it held beforehand counts too.
    if (out->size() > max_bytes) return EFBIG;
  }
}

}  // namespace pluvo
