/*
 * Tests both time sources: the real clock with deadlines of milliseconds, or of an hour that must
 * not be reached, and the manual clock with time moved by Advance. The manual tests start waiters
 * on other threads, hold on in AwaitWaiters until they wait, then advance, stop or notify and
 * check how each wait ended.
 */
#include "packages/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/manual_clock.h"

namespace pluvo {
namespace {

using namespace std::chrono_literals;
using testsupport::ManualClock;

TEST(RealTimeTest, SleepEndsAtTheDeadlineOrAtOnceOnStop) {
  const TimeSource& time = RealTime();
  const auto start = time.Now();
  EXPECT_TRUE(time.SleepUntil(start + 2ms, std::stop_token()));
  EXPECT_GE(time.Now() - start, 2ms);

  std::stop_source stop;
  auto slept = std::async(std::launch::async,
                          [&] { return time.SleepUntil(time.Now() + 1h, stop.get_token()); });
  // The stop may come before the sleep begins or during it; both must give false.
  stop.request_stop();
  EXPECT_FALSE(slept.get());  // returns: the hour did not pass
  EXPECT_FALSE(time.SleepUntil(time.Now() + 1h, stop.get_token()));
}

TEST(RealTimeTest, WaitEndsWhenThePredicateHoldsOrAtTheDeadline) {
  const TimeSource& time = RealTime();
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::unique_lock lock(mu);
  EXPECT_FALSE(time.WaitUntil(lock, cv, time.Now() + 1ms, [&] { return ready; }));
  // The setter blocks on mu until WaitUntil releases it, so its notification cannot come before
  // the wait has begun.
  std::jthread setter([&] {
    std::lock_guard hold(mu);
    ready = true;
    cv.notify_all();
  });
  EXPECT_TRUE(time.WaitUntil(lock, cv, time.Now() + 1h, [&] { return ready; }));
}

TEST(ManualClockTest, SleeperWakesOnlyOnceTheTimeReachesItsDeadline) {
  ManualClock clock;
  const auto start = clock.Now();
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.SleepUntil(start + 10s, std::stop_token()));
    woke = true;
  });
  // Without this, the waiter count below could be read before the sleeper has begun to wait.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(10s - 1ns);
  EXPECT_EQ(clock.Now(), start + 10s - 1ns);
  EXPECT_EQ(clock.Waiters(), 1u);  // still asleep: its deadline has not come
  EXPECT_FALSE(woke);
  clock.Advance(1ns);
  // The join makes the sleeper's write to woke complete before it is read.
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Waiters(), 0u);

  // A deadline already passed does not wait at all.
  EXPECT_TRUE(clock.SleepUntil(start, std::stop_token()));
}

TEST(ManualClockTest, StopEndsASleepWithoutAdvancing) {
  ManualClock clock;
  std::stop_source stop;
  auto slept = std::async(std::launch::async,
                          [&] { return clock.SleepUntil(clock.Now() + 1h, stop.get_token()); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  stop.request_stop();
  EXPECT_FALSE(slept.get());
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_FALSE(clock.SleepUntil(clock.Now() + 1h, stop.get_token()));  // already stopped
}

TEST(ManualClockTest, WaitEndsOnItsConditionOrOnAdvance) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  auto notified = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return clock.WaitUntil(lock, cv, clock.Now() + 1h, [&] { return ready; });
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  {
    std::lock_guard hold(mu);
    ready = true;
  }
  cv.notify_all();
  EXPECT_TRUE(notified.get());
  EXPECT_EQ(clock.Waiters(), 0u);

  // Needs no lock: the first waiter has ended and the next is not yet started.
  ready = false;
  auto timed_out = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return clock.WaitUntil(lock, cv, clock.Now() + 5s, [&] { return ready; });
  });
  // The waiter reads the clock to set its deadline. Were the clock advanced by 5s before that, the
  // deadline would be 10s from the start and the wait would not end.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  cv.notify_all();  // a wake-up without the condition keeps it waiting
  clock.Advance(5s);
  EXPECT_FALSE(timed_out.get());
}

TEST(ManualClockTest, OneAdvanceWakesEveryDueSleeperAndNoOther) {
  ManualClock clock;
  const auto start = clock.Now();
  std::atomic<int> woke{0};
  std::vector<std::jthread> sleepers;
  for (auto after : {1s, 2s, 3s}) {
    // The delay is captured by value, since the loop variable is gone or changed by the time a
    // thread reads it.
    sleepers.emplace_back([&, after] {
      clock.SleepUntil(start + after, std::stop_token());
      ++woke;
    });
  }
  ASSERT_TRUE(clock.AwaitWaiters(3));
  clock.Advance(2s);
  // The sleepers due at 1s and 2s count up on their own threads, so the total may lag behind
  // Advance.
  PLUVO_ASSERT_EVENTUALLY(woke == 2);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(1s);
  // Destroying a jthread joins it, so the count is final when read.
  sleepers.clear();
  EXPECT_EQ(woke, 3);
}

}  // namespace
}  // namespace pluvo
