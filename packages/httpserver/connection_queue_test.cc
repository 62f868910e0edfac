/*
 * Exercises the queue with real threads and short sleeps: thread reuse, blocking at the limit,
 * idle expiry and shutdown. Jobs are held on a condition variable where a test needs them to
 * overlap.
 */
#include "packages/httpserver/connection_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pluvo::httpserver::internal {
namespace {

using std::chrono::milliseconds;

// Polls every 5 ms and checks done before the deadline, so a condition that already holds succeeds
// even with a zero timeout.
bool WaitUntil(const std::function<bool()>& done, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(ConnectionQueueTest, ReusesIdleThreads) {
  ConnectionQueue queue(8);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    queue.Enqueue([&] { ++ran; });
    // The worker lowers active_ and counts itself idle again without releasing the mutex in
    // between. Seeing 0 here therefore means the next Enqueue finds it idle.
    ASSERT_TRUE(WaitUntil([&] { return queue.Active() == 0; }, milliseconds(2000)));
  }
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(queue.Threads(), 1u);
}

TEST(ConnectionQueueTest, EnqueueWaitsWhileAllPlacesAreTaken) {
  ConnectionQueue queue(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto blocked = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  queue.Enqueue(blocked);
  queue.Enqueue(blocked);
  std::atomic<bool> third_queued{false};
  std::jthread producer([&] {
    queue.Enqueue([] {});
    third_queued = true;
  });
  // A slow producer cannot make the check below fail, since the flag then simply stays false.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(third_queued.load());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitUntil([&] { return third_queued.load(); }, milliseconds(2000)));
}

TEST(ConnectionQueueTest, IdleThreadsBeyondTheReserveEnd) {
  // Of four idle workers, the first three to time out see 3, 2 and 1 others waiting and end; the
  // last sees 0, below keep_idle, and stays.
  ConnectionQueue queue(16, milliseconds(50), /*keep_idle=*/1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  for (int i = 0; i < 4; ++i) {
    queue.Enqueue([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return queue.Threads() == 4; }, milliseconds(2000)));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Threads that end are joined when the next job arrives.
  std::this_thread::sleep_for(milliseconds(300));
  queue.Enqueue([] {});
  EXPECT_LE(queue.Threads(), 2u);
}

TEST(ConnectionQueueTest, ShutdownWaitsForRunningJobsAndThenRunsJobsInline) {
  ConnectionQueue queue(4);
  std::atomic<bool> finished{false};
  queue.Enqueue([&] {
    std::this_thread::sleep_for(milliseconds(100));
    finished = true;
  });
  queue.Shutdown();
  EXPECT_TRUE(finished.load());
  // Needs no atomic, because after Shutdown the job runs inside Enqueue on this thread.
  std::thread::id ran_on;
  queue.Enqueue([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace pluvo::httpserver::internal
