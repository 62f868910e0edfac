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
  FreedMemoryReturn returner([&] { ++trims; }, 2s, clock);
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

}  // namespace
}  // namespace pluvo::platform::memory
