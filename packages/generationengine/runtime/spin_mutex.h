// A mutex for locks held a few hundred nanoseconds at a time by many threads: a contender
// retries for a while before it sleeps, since putting a thread to sleep and waking it costs
// far more than the wait, and reads the lock word between tries so that it does not take the
// cache line away from the holder.
//
//   SpinMutex mu;
//   std::lock_guard lock(mu);
#pragma once

#include <atomic>
#include <cstdint>

namespace pluvo::generationengine::runtime {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  bool try_lock() {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
      Relax();
    }
    // From here the word says that someone may sleep, so the unlock that frees it wakes one.
    uint32_t seen = state_.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;
  // Some 15 to 150 microseconds, as fast as a processor's pause instruction is.
  static constexpr int kSpins = 4096;

  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace pluvo::generationengine::runtime
