#include "packages/httpserver/worker_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/blocking_wait.h"
#include "packages/base/testing/eventually.h"

namespace pluvo::httpserver::internal {
namespace {

using std::chrono::milliseconds;

// Jobs that block until released, counting how many run at once.
class Jobs {
 public:
  void Run(bool release_first) {
    if (release_first) WorkerPool::ReleaseCurrent();
    std::unique_lock lock(mu_);
    ++running_;
    peak_ = std::max(peak_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --running_;
    ++done_;
    cv_.notify_all();
  }
  bool WaitRunning(int n, milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return running_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int peak_ = 0;
  int done_ = 0;
  bool open_ = false;
};

TEST(WorkerPoolTest, RunsAtMostItsBoundAndQueuesTheRestWithoutBlocking) {
  WorkerPool pool(2);
  Jobs jobs;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.Submit([&] { jobs.Run(false); }));
  ASSERT_TRUE(jobs.WaitRunning(2, milliseconds(2000)));
  EXPECT_FALSE(jobs.WaitRunning(3, milliseconds(100)));
  jobs.Open();
  pool.Shutdown();
  EXPECT_EQ(jobs.done(), 5);
  EXPECT_EQ(jobs.peak(), 2);
}

TEST(WorkerPoolTest, JobsThatKeepMovingStayOnTheRunningThreads) {
  // A burst of short jobs, far more than the running threads: they wait their turn rather
  // than each taking a thread of its own.
  WorkerPool pool({.max_threads = 64, .running_threads = 3, .stall = std::chrono::seconds(30)});
  std::atomic<int> done{0};
  for (int i = 0; i < 500; ++i) {
    EXPECT_TRUE(pool.Submit([&] {
      volatile uint64_t sum = 0;
      for (int n = 0; n < 20000; ++n) sum = sum + n;
      ++done;
    }));
  }
  PLUVO_EXPECT_EVENTUALLY(done.load() == 500);
  EXPECT_LE(pool.Threads(), 3u);
  EXPECT_EQ(pool.Bound(), 3u);
}

TEST(WorkerPoolTest, BlockedJobsGrowThePoolUpToItsBoundAndTheExtraThreadsEndSoonAfter) {
  WorkerPool pool({.max_threads = 12,
                   .running_threads = 2,
                   .stall = milliseconds(1),
                   .extra_idle = milliseconds(50)});
  Jobs jobs;
  // Blocked on something the pool cannot see: each waits until all of them run.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(pool.Submit([&] { jobs.Run(false); }));
  ASSERT_TRUE(jobs.WaitRunning(10, milliseconds(10000)));
  // Past max_threads they wait for a place as before.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.Submit([&] { jobs.Run(false); }));
  ASSERT_TRUE(jobs.WaitRunning(12, milliseconds(10000)));
  jobs.Open();
  PLUVO_EXPECT_EVENTUALLY(jobs.done() == 15);
  EXPECT_EQ(jobs.peak(), 12);
  PLUVO_EXPECT_EVENTUALLY(pool.Threads() <= 2u);
  PLUVO_EXPECT_EVENTUALLY(pool.Bound() == 2u);
}

TEST(WorkerPoolTest, JobsThatKeepTheProcessorsBusyDoNotGrowThePoolHoweverLongTheyTake) {
  // Each job stalls the queue for many times the stall period, but on a processor: more
  // threads would only take turns with them. The kernel's account of the threads is left
  // out: on a machine busy with other work it may catch a worker between two jobs.
  WorkerPool pool({.max_threads = 16,
                   .running_threads = 2,
                   .stall = milliseconds(1),
                   .processors = 2,
                   .runnable = [](pid_t) { return true; }});
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(pool.Submit([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      const auto until = std::chrono::steady_clock::now() + milliseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
      --running;
      ++done;
    }));
  }
  PLUVO_EXPECT_EVENTUALLY(done.load() == 12);
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(pool.Bound(), 2u);
}

TEST(WorkerPoolTest, TheKernelsAccountTellsASpinningThreadFromASleepingOne) {
  std::atomic<pid_t> spinner{0}, sleeper{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::thread spin([&] {
    spinner = ::gettid();
    while (!stop.load()) {
    }
  });
  std::thread sleep([&] {
    sleeper = ::gettid();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop.load(); });
  });
  PLUVO_EXPECT_EVENTUALLY(spinner.load() != 0 && sleeper.load() != 0);
  // Waiting for a processor counts as on one, so a spinning thread reads as runnable however
  // busy the machine is; a sleeping one reads so only while it wakes.
  PLUVO_EXPECT_EVENTUALLY(ThreadRunnable(spinner.load()));
  PLUVO_EXPECT_EVENTUALLY(!ThreadRunnable(sleeper.load()));
  EXPECT_FALSE(ThreadRunnable(0));
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  spin.join();
  sleep.join();
}

TEST(WorkerPoolTest, ReleasedJobsDoNotCountAgainstTheBound) {
  WorkerPool pool(1);
  Jobs jobs;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Submit([&] { jobs.Run(true); }));
  // Each job left the count at once, so all three run side by side.
  EXPECT_TRUE(jobs.WaitRunning(3, milliseconds(2000)));
  jobs.Open();
  pool.Shutdown();
  EXPECT_EQ(jobs.done(), 3);
  EXPECT_LE(pool.Threads(), 3u);
}

// A job parks itself while it waits for its client, or is parked by a BlockingWait while it
// waits for a slot another job holds.
TEST(WorkerPoolTest, AParkedJobGivesUpItsPlaceAndGetsOneBackBeforeQueuedJobs) {
  struct Way {
    std::string name;
    std::function<void(const std::function<void()>&)> wait;
  };
  const std::vector<Way> ways = {
      {"Park",
       [](const std::function<void()>& wait) {
         WorkerPool::Park();
         wait();
         WorkerPool::Unpark();
       }},
      {"BlockingWait",
       [](const std::function<void()>& wait) {
         BlockingWait waiting;
         wait();
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    WorkerPool pool(1);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> order;
    bool parked = false, go_on = false, second_in = false, second_open = false;
    auto note = [&](const std::string& what) {
      std::lock_guard lock(mu);
      order.push_back(what);
      cv.notify_all();
    };
    auto wait_for = [&](bool& flag) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return flag; });
    };
    auto set = [&](bool& flag) {
      std::lock_guard lock(mu);
      flag = true;
      cv.notify_all();
    };
    EXPECT_TRUE(pool.Submit([&] {
      way.wait([&] {
        set(parked);
        wait_for(go_on);
      });
      note("parked job again");
    }));
    ASSERT_TRUE(wait_for(parked));
    // The only place is free while the first job waits.
    EXPECT_TRUE(pool.Submit([&] {
      set(second_in);
      wait_for(second_open);
      note("second job");
    }));
    ASSERT_TRUE(wait_for(second_in));
    set(go_on);
    EXPECT_TRUE(pool.Submit([&] { note("queued job"); }));
    std::this_thread::sleep_for(milliseconds(100));  // the parked job waits for the place
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(order.empty());
    }
    set(second_open);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 3; }));
    }
    pool.Shutdown();
    EXPECT_EQ(order, (std::vector<std::string>{"second job", "parked job again", "queued job"}));
  }
}

TEST(WorkerPoolTest, AJobMayLingerOnlyWhileNoOtherJobWaitsForAPlace) {
  EXPECT_FALSE(WorkerPool::MayLinger());

  WorkerPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  bool checked_alone = false;
  bool queued = false;
  bool first_alone = false, first_queued = false, second = false, released = false;
  EXPECT_TRUE(pool.Submit([&] {
    first_alone = WorkerPool::MayLinger();
    std::unique_lock lock(mu);
    checked_alone = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return queued; });
    // The second job waits for this one's place: a lingering job must give it up.
    first_queued = WorkerPool::MayLinger();
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return checked_alone; }));
  }
  EXPECT_TRUE(pool.Submit([&] {
    // Taken from the queue: nothing waits any more.
    second = WorkerPool::MayLinger();
    WorkerPool::ReleaseCurrent();
    released = WorkerPool::MayLinger();
  }));
  {
    std::lock_guard lock(mu);
    queued = true;
    cv.notify_all();
  }
  pool.Shutdown();
  EXPECT_TRUE(first_alone);
  EXPECT_FALSE(first_queued);
  EXPECT_TRUE(second);
  EXPECT_FALSE(released);
}

TEST(WorkerPoolTest, AfterShutdownJobsRunOnTheCaller) {
  WorkerPool pool(1);
  pool.Shutdown();
  std::thread::id ran_on;
  EXPECT_TRUE(pool.Submit([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace pluvo::httpserver::internal
