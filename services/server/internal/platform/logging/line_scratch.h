// A text per thread that log handlers format their lines into, kept for the thread's next
// line: a logged record then allocates nothing for its line once the thread has logged one
// as long. A handler whose writer logs again on the same thread gets a text of its own.
//
//   return WithLineScratch([&](std::string& line) {
//     Encode(line, record);
//     return write(line);
//   });
#pragma once

#include <string>
#include <utility>

#include "packages/base/error.h"

namespace pluvo::platform::logging {

// Room kept per thread; a thread that formatted a longer line gives the rest back.
inline constexpr size_t kMaxLineScratchBytes = 64 * 1024;

template <typename F>
Error WithLineScratch(F&& format_and_write) {
  thread_local std::string scratch;
  thread_local bool busy = false;
  if (busy) {
    std::string own;
    return std::forward<F>(format_and_write)(own);
  }
  struct Release {
    ~Release() {
      busy = false;
      if (scratch.capacity() > kMaxLineScratchBytes) std::string().swap(scratch);
    }
  } release;
  busy = true;
  scratch.clear();
  return std::forward<F>(format_and_write)(scratch);
}

}  // namespace pluvo::platform::logging
