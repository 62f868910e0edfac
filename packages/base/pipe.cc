/*
 * Makes pipes whose ends own their descriptors, and turns deadlines into poll timeouts.
 */
#include "packages/base/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "packages/base/sys_error.h"

namespace pluvo {

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  // pipe2 sets the flag as it creates the pipe, leaving no gap for a concurrent fork and exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", "", errno);
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

int PollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // A negative value would make poll wait forever.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace pluvo
