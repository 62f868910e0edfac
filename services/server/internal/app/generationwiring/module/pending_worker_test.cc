/*
 * Checks the worker's defaults, its timing and its early return with a manual clock in place of
 * real time. In the timing test the worker runs on a second thread, so the test waits until it
 * sleeps on the clock, advances the time and then waits for the poll to be recorded. The recorder
 * is shared by both threads and guards its state with a mutex.
 */
#include "services/server/internal/app/generationwiring/module/pending_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/manual_clock.h"

namespace pluvo::app::generationwiring::module {
namespace {

// Records each poll's limit and the clock's time at it; fails the polls it is told to.
class RecordingPending final : public PendingGeneration {
 public:
  explicit RecordingPending(const TimeSource& time) : time_(time) {}

  Error PollPendingGenerationTasks(const Context&, int64_t limit) override {
    std::lock_guard lock(mu_);
    polls_.push_back({limit, time_.Now()});
    return fail_ ? Error("pending listing failed") : Error();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return polls_.size();
  }
  std::vector<std::pair<int64_t, TimeSource::time_point>> Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  // Held by reference, so the clock must outlive the recorder.
  const TimeSource& time_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, TimeSource::time_point>> polls_;
  bool fail_ = false;
};

TEST(PendingWorkerTest, ZeroIntervalAndLimitMeanTwentySecondsAndFiveTasks) {
  struct Case {
    std::chrono::nanoseconds interval;
    int64_t limit;
    std::chrono::nanoseconds want_interval;
    int64_t want_limit;
  };
  // Zero and negative values both take the defaults, while 7 s and 12 pass through unchanged.
  const Case cases[] = {
      {std::chrono::seconds(0), 0, std::chrono::seconds(20), 5},
      {std::chrono::seconds(-1), -3, std::chrono::seconds(20), 5},
      {std::chrono::seconds(7), 12, std::chrono::seconds(7), 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Worker worker = NewWorker(nullptr, c.interval, c.limit);
    EXPECT_EQ(worker.interval(), c.want_interval);
    EXPECT_EQ(worker.limit(), c.want_limit);
  }
}

TEST(PendingWorkerTest, FirstPollAfterTwoSecondsThenTwentyAfterEachPoll) {
  testsupport::ManualClock clock;
  const TimeSource::time_point start = clock.Now();
  auto pending = std::make_shared<RecordingPending>(clock);
  // A failing poll does not stop the loop.
  pending->Fail();
  Worker worker = NewWorker(pending, std::chrono::seconds(0), 0, clock);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { worker.Run(ctx); });

  // The worker works out its deadline before it sleeps. Advancing by 1999 ms before that would put
  // the first poll at 3999 ms instead of 2000 ms.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(pending->Count(), 0u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testsupport::Eventually([&] { return pending->Count() == 1; }));

  // The next deadline is set only after the poll returns, so the sleep is awaited again: 2 s + 20
  // s gives 22 s, and at 21 s the count is still 1.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(19));
  EXPECT_EQ(pending->Count(), 1u);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testsupport::Eventually([&] { return pending->Count() == 2; }));

  // Run ends only with its context, so join would block without the cancel before it.
  cancel();
  run.join();
  std::vector<std::pair<int64_t, TimeSource::time_point>> polls = pending->Polls();
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].first, 5);
  EXPECT_EQ(polls[0].second - start, std::chrono::seconds(2));
  EXPECT_EQ(polls[1].second - start, std::chrono::seconds(22));
}

TEST(PendingWorkerTest, AnEndedContextReturnsWithoutAPoll) {
  testsupport::ManualClock clock;
  auto pending = std::make_shared<RecordingPending>(clock);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Run is called on the test's own thread, which works because it returns before its first sleep.
  NewWorker(pending, std::chrono::seconds(1), 1, clock).Run(ctx);
  EXPECT_EQ(pending->Count(), 0u);
}

}  // namespace
}  // namespace pluvo::app::generationwiring::module
