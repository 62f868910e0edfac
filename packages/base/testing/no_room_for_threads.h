// NoRoomForThreads: while it lives, the process's address space may grow by only `headroom`
// bytes, so a new thread's stack finds no room, as when the limit on a user's processes is
// reached. Where the limit cannot be lowered, active() is false and the test should skip.
//
//   testsupport::NoRoomForThreads limit(256 << 10);
//   if (!limit.active()) GTEST_SKIP() << "the address-space limit cannot be lowered here";
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace pluvo::testsupport {

class NoRoomForThreads {
 public:
  explicit NoRoomForThreads(size_t headroom) {
    ::getrlimit(RLIMIT_AS, &saved_);
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    rlimit low = saved_;
    low.rlim_cur = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    active_ = ::setrlimit(RLIMIT_AS, &low) == 0;
  }
  ~NoRoomForThreads() { ::setrlimit(RLIMIT_AS, &saved_); }
  NoRoomForThreads(const NoRoomForThreads&) = delete;
  NoRoomForThreads& operator=(const NoRoomForThreads&) = delete;
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace pluvo::testsupport
