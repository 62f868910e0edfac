#include "packages/httpserver/keep_alive_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "packages/base/testing/eventually.h"

namespace pluvo::httpserver::internal {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A client that asks to be called again `again` times, each time after `interval`.
class Counting final : public KeepAliveClient {
 public:
  Counting(int again, milliseconds interval) : again_(again), interval_(interval) {}
  std::optional<TimePoint> KeepAliveDue(TimePoint now) override {
    int call = calls_.fetch_add(1) + 1;
    if (call > again_) return std::nullopt;
    return now + interval_;
  }
  int calls() const { return calls_.load(); }

 private:
  const int again_;
  const milliseconds interval_;
  std::atomic<int> calls_{0};
};

TEST(KeepAliveTimerTest, CallsEachClientWhenItAsksUntilItNeedsNoMore) {
  KeepAliveTimer timer;
  Counting twice(2, milliseconds(1));
  Counting far(5, milliseconds(1));
  timer.Add(&twice, Clock::now());
  // Far in the future: a client due later never holds up one due sooner.
  timer.Add(&far, Clock::now() + std::chrono::hours(1));
  PLUVO_ASSERT_EVENTUALLY(twice.calls() == 3);
  PLUVO_ASSERT_EVENTUALLY(timer.Size() == 1);
  EXPECT_EQ(far.calls(), 0);
  timer.Remove(&far);
  EXPECT_EQ(timer.Size(), 0u);
}

// A client whose call lasts until the test lets it end.
class Held final : public KeepAliveClient {
 public:
  std::optional<TimePoint> KeepAliveDue(TimePoint now) override {
    inside_.store(true);
    while (!release_.load()) std::this_thread::yield();
    finished_.store(true);
    return now;  // at once again: only Remove stops it
  }
  std::atomic<bool> inside_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> finished_{false};
};

TEST(KeepAliveTimerTest, RemoveWaitsForACallInProgressAndEndsTheCalls) {
  KeepAliveTimer timer;
  auto client = std::make_unique<Held>();
  timer.Add(client.get(), Clock::now());
  PLUVO_ASSERT_EVENTUALLY(client->inside_.load());
  std::atomic<bool> finished_when_removed{false};
  std::jthread remover([&] {
    timer.Remove(client.get());
    finished_when_removed.store(client->finished_.load());
  });
  client->release_.store(true);
  remover.join();
  EXPECT_TRUE(finished_when_removed.load());
  EXPECT_EQ(timer.Size(), 0u);
  // Freed right after Remove: a later call would touch freed memory (caught by sanitizers).
  client.reset();
  Counting probe(0, milliseconds(1));
  timer.Add(&probe, Clock::now());
  PLUVO_ASSERT_EVENTUALLY(probe.calls() == 1);
}

}  // namespace
}  // namespace pluvo::httpserver::internal
