/*
 * Checks the three ways to start a thread, first with no address space left for a new stack, then
 * with the limit lifted. The inner scope matters: its end restores the limit before the last
 * start.
 */
#include "packages/base/thread_start.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "packages/base/testing/no_room_for_threads.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo {
namespace {

TEST(ThreadStartTest, NoThreadToBeHadIsAnErrorOrWorkDoneHereNeverAThrow) {
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  {
    testsupport::NoRoomForThreads limit(256 << 10);
    ASSERT_TRUE(limit.active());
    Result<std::jthread> started = StartThread([&] { ++runs; });
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().Kind(), ErrorKind::kUnavailable);
    // The failed start must not have run the callable.
    EXPECT_EQ(runs.load(), 0);

    std::jthread empty = StartThreadOrRun([&] {
      ++runs;
      ran_on = std::this_thread::get_id();
    });
    EXPECT_FALSE(empty.joinable());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    std::future<int> deferred = StartAsync([] { return 7; });
    // A zero wait only reports the status; get() then runs the work on this thread.
    EXPECT_EQ(deferred.wait_for(std::chrono::seconds(0)), std::future_status::deferred);
    EXPECT_EQ(deferred.get(), 7);
  }
  // With room again the same calls start threads.
  Result<std::jthread> started = StartThread([&] { ++runs; });
  ASSERT_TRUE(started.ok()) << started.error().Message();
  started->join();
  // One run came from the fallback above, one from this thread; join() makes the count final.
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace pluvo
