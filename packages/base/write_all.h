// Writes a whole buffer to a file descriptor: short writes continue where they stopped and
// interrupted ones are retried, so a caller sees all bytes written or one errno.
//
//   if (int code = pluvo::WriteAll(fd.get(), data)) return pluvo::SysError("write", path, code);
#pragma once

#include <string_view>

namespace pluvo {

// 0 when every byte was written, else the errno of the write that failed.
[[nodiscard]] int WriteAll(int fd, std::string_view data);

}  // namespace pluvo
