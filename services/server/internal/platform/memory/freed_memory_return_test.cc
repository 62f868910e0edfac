#include "services/server/internal/platform/memory/freed_memory_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/manual_clock.h"

namespace pluvo::platform::memory {
namespace {

using namespace std::chrono_literals;

TEST(FreedMemoryReturnTest, TrimsOnceWorkHasBeenQuietForTheWholeQuietTime) {
  testsupport::ManualClock clock;
  std::atomic<int> trims{0};
  FreedMemoryReturn returner([&] { ++trims; }, 2s, clock, [] { return size_t{4}; });
  // Stopped and joined when the test ends, whichever way.
  std::jthread loop([&returner](std::stop_token stop) {
    returner.Run(WithStopToken(Context::Background(), stop).first);
  });

  returner.WorkEnded();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(1500ms);
  // Work that ends within the quiet time starts it again.
  returner.WorkEnded();
  clock.Advance(1000ms);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(trims.load(), 0);
  clock.Advance(1000ms);
  EXPECT_TRUE(testsupport::Eventually([&] { return trims.load() == 1; }));

  // Without new work the loop waits for work, not for the clock.
  EXPECT_TRUE(testsupport::Eventually([&] { return clock.Waiters() == 0; }));
  clock.Advance(10s);
  EXPECT_EQ(trims.load(), 1);
  returner.WorkEnded();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(2s);
  EXPECT_TRUE(testsupport::Eventually([&] { return trims.load() == 2; }));

  // The loop ends with its context, also while it waits out the quiet time.
  returner.WorkEnded();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(trims.load(), 2);
}

// Work that started threads of its own ends before they do: what their heaps held goes back
// as their number falls, looked at every interval for a while after the trim.
TEST(FreedMemoryReturnTest, TrimsAgainAsTheThreadsStartedForTheWorkEnd) {
  testsupport::ManualClock clock;
  std::atomic<int> trims{0};
  std::atomic<size_t> threads{10};
  FreedMemoryReturn returner([&] { ++trims; }, 2s, clock, [&] { return threads.load(); });
  std::jthread loop([&returner](std::stop_token stop) {
    returner.Run(WithStopToken(Context::Background(), stop).first);
  });

  returner.WorkEnded();
  // The loop waits out the quiet time: it has seen the threads at rest.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  threads = 200;
  clock.Advance(2s);
  EXPECT_TRUE(testsupport::Eventually([&] { return trims.load() == 1; }));

  // While as many threads stay, nothing more is given back.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kThreadLookInterval);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(trims.load(), 1);
  // Each time fewer remain, the heaps are trimmed again.
  threads = 120;
  clock.Advance(kThreadLookInterval);
  EXPECT_TRUE(testsupport::Eventually([&] { return trims.load() == 2; }));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  threads = 10;
  clock.Advance(kThreadLookInterval);
  EXPECT_TRUE(testsupport::Eventually([&] { return trims.load() == 3; }));
  // Back at rest, the loop waits for work, not for the clock.
  EXPECT_TRUE(testsupport::Eventually([&] { return clock.Waiters() == 0; }));
  clock.Advance(kThreadLookSpan);
  EXPECT_EQ(trims.load(), 3);

  // Threads that never end are looked at only for the span.
  threads = 300;
  returner.WorkEnded();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(2s);
  EXPECT_TRUE(testsupport::Eventually([&] { return trims.load() == 4; }));
  for (auto looked = 0s; looked < kThreadLookSpan; looked += kThreadLookInterval) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(kThreadLookInterval);
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return clock.Waiters() == 0; }));
  EXPECT_EQ(trims.load(), 4);
}

}  // namespace
}  // namespace pluvo::platform::memory
