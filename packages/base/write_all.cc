/*
 * Loops over write(2), dropping the bytes already accepted from the view, until nothing remains or
 * a real error occurs.
 */
#include "packages/base/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace pluvo {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace pluvo
