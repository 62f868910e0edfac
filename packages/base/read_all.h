// Reads a file descriptor to its end: interrupted reads are retried, and a caller sees the
// whole content, one errno, or EFBIG once more than its bound has arrived.
//
//   std::string text;
//   if (int code = pluvo::ReadAll(fd.get(), &text)) return pluvo::SysError("read", path, code);
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace pluvo {

// 0 when the end was reached, else the errno of the read that failed, or EFBIG when out
// grew past max_bytes (it then holds what was read so far).
[[nodiscard]] int ReadAll(int fd, std::string* out,
                          size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace pluvo
