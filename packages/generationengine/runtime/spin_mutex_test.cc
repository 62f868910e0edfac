#include "packages/generationengine/runtime/spin_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace pluvo::generationengine::runtime {
namespace {

// Short holds are met by spinning contenders, long ones put them to sleep: both ways must
// keep the lock exclusive and wake every sleeper (a lost wake-up hangs the test).
TEST(SpinMutexTest, ExclusiveThroughSpinningAndSleepingContenders) {
  struct Case {
    const char* name;
    std::chrono::microseconds long_hold;  // every 64th hold, 0 for none
  };
  for (const Case& c : {Case{"short holds", std::chrono::microseconds(0)},
                        Case{"some holds outlast the spin", std::chrono::microseconds(300)}}) {
    SCOPED_TRACE(c.name);
    SpinMutex mu;
    int64_t counter = 0;  // plain on purpose: only the lock keeps it whole
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          std::lock_guard lock(mu);
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++counter;
          if (c.long_hold.count() > 0 && i % 64 == 0) std::this_thread::sleep_for(c.long_hold);
          inside.fetch_sub(1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  }
}

TEST(SpinMutexTest, TryLockFailsWhileHeld) {
  SpinMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool other = true;
  std::thread([&] { other = mu.try_lock(); }).join();
  EXPECT_FALSE(other);
  mu.unlock();
  std::thread([&] {
    other = mu.try_lock();
    if (other) mu.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace pluvo::generationengine::runtime
