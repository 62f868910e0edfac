#include "packages/base/thread_start.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "packages/base/testing/status_matchers.h"

namespace pluvo {
namespace {

// While it lives the process has no room left for a new thread's stack, as when the limit
// on a user's processes is reached: the address space may grow by less than one stack.
class NoRoomForThreads {
 public:
  NoRoomForThreads() {
    ::getrlimit(RLIMIT_AS, &saved_);
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    rlimit low = saved_;
    low.rlim_cur = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + (256 << 10);
    active_ = ::setrlimit(RLIMIT_AS, &low) == 0;
  }
  ~NoRoomForThreads() { ::setrlimit(RLIMIT_AS, &saved_); }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

TEST(ThreadStartTest, NoThreadToBeHadIsAnErrorOrWorkDoneHereNeverAThrow) {
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  {
    NoRoomForThreads limit;
    ASSERT_TRUE(limit.active());
    Result<std::jthread> started = StartThread([&] { ++runs; });
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().Kind(), ErrorKind::kUnavailable);
    EXPECT_EQ(runs.load(), 0);

    std::jthread empty = StartThreadOrRun([&] {
      ++runs;
      ran_on = std::this_thread::get_id();
    });
    EXPECT_FALSE(empty.joinable());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    std::future<int> deferred = StartAsync([] { return 7; });
    EXPECT_EQ(deferred.wait_for(std::chrono::seconds(0)), std::future_status::deferred);
    EXPECT_EQ(deferred.get(), 7);
  }
  // With room again the same calls start threads.
  Result<std::jthread> started = StartThread([&] { ++runs; });
  ASSERT_TRUE(started.ok()) << started.error().Message();
  started->join();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace pluvo
