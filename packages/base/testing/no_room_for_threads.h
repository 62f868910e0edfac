// NoRoomForThreads: while it lives, the process's address space may grow by only `headroom`
// bytes, so a new thread's stack finds no room, as when the limit on a user's processes is
// reached. Where the limit cannot be lowered, active() is false and the test should skip.
//
//   testsupport::NoRoomForThreads limit(256 << 10);
//   if (!limit.active()) GTEST_SKIP() << "the address-space limit cannot be lowered here";
//
// The C library keeps the stacks of threads that ended for reuse, and a thread started on
// one of them needs no new address space. So after lowering the limit, parked threads take
// every kept stack until a start fails; they are let go once the limit is back.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <vector>

namespace pluvo::testsupport {

class NoRoomForThreads {
 public:
  explicit NoRoomForThreads(size_t headroom) {
    parked_.reserve(kMostParked);  // nothing to allocate once the limit is low
    ::getrlimit(RLIMIT_AS, &saved_);
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    rlimit low = saved_;
    low.rlim_cur = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    active_ = ::setrlimit(RLIMIT_AS, &low) == 0;
    if (active_) TakeKeptStacks();
  }
  ~NoRoomForThreads() {
    ::setrlimit(RLIMIT_AS, &saved_);
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (pthread_t t : parked_) ::pthread_join(t, nullptr);
  }
  NoRoomForThreads(const NoRoomForThreads&) = delete;
  NoRoomForThreads& operator=(const NoRoomForThreads&) = delete;
  bool active() const { return active_; }

 private:
  // Bounded so that a C library without a stack cache (or a limit that does not bite) cannot
  // make this start threads without end.
  static constexpr size_t kMostParked = 4096;

  void TakeKeptStacks() {
    while (parked_.size() < kMostParked) {
      pthread_t t;
      if (::pthread_create(&t, nullptr, &Park, this) != 0) return;
      parked_.push_back(t);
    }
  }

  static void* Park(void* self) {
    auto* room = static_cast<NoRoomForThreads*>(self);
    std::unique_lock lock(room->mu_);
    room->cv_.wait(lock, [room] { return room->released_; });
    return nullptr;
  }

  rlimit saved_{};
  bool active_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<pthread_t> parked_;
};

}  // namespace pluvo::testsupport
