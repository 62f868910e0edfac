// Writes a list of buffers to a file descriptor with writev: short writes continue where
// they stopped and interrupted ones are retried.
//
//   std::vector<iovec> iov = ...;
//   if (int code = WritevAll(fd, iov, &written)) return SysError("write", path, code);
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace pluvo::platform::logging {

// 0 when every byte was written, else the errno of the writev that failed; *written (when
// given) is the number of bytes written either way. The buffers are consumed as they go.
[[nodiscard]] int WritevAll(int fd, std::vector<struct iovec>& iov, size_t* written = nullptr);

// The lines as buffers, in order.
std::vector<struct iovec> LineBuffers(std::span<const std::string> lines);

}  // namespace pluvo::platform::logging
