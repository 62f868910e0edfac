// ManualClock: a TimeSource whose time moves only when the test says so. Advance(d) moves
// it and wakes every sleeper and waiter whose deadline has come (a condition waiter within
// a millisecond); Waiters() tells how many wait on it, so a test knows the code under test
// has reached its wait before advancing.
//
//   testsupport::ManualClock clock;
//   auto progress = NewProgress(..., clock);                  // the code sleeps on clock
//   ASSERT_TRUE(clock.AwaitWaiters(1));                       // it has reached its wait
//   clock.Advance(interval);                                  // one tick, exactly
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "packages/base/clock.h"
#include "packages/base/testing/eventually.h"

namespace pluvo::testsupport {

class ManualClock final : public TimeSource {
 public:
  // Starts at the real time, so deadlines mixed with real ones stay plausible.
  explicit ManualClock(time_point start = Clock::now()) : now_(start) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Moves the time on and wakes whoever waits for a deadline at or before the new time.
  void Advance(duration d) {
    std::vector<std::stop_source> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto it = waiters_.begin(); it != waiters_.end() && it->first.first <= now_;) {
        due.push_back(std::move(it->second));
        it = waiters_.erase(it);
      }
    }
    // Outside the lock: a stop request runs the waiters' wake-ups.
    for (std::stop_source& wake : due) wake.request_stop();
  }

  // How many sleepers and waiters wait for a deadline still to come.
  size_t Waiters() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

  // Polls until at least n wait on the clock (a thread has reached its wait).
  [[nodiscard]] bool AwaitWaiters(
      size_t n, std::chrono::steady_clock::duration timeout = kEventuallyTimeout) {
    return Eventually([&] { return Waiters() >= n; }, timeout);
  }

  bool SleepUntil(time_point deadline, std::stop_token stop) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::stop_source due;
    const Key key = Register(deadline, due);
    std::unique_lock lock(mu);
    // Waits on both: the stop overload wakes without a lost notification on a request, and
    // this callback turns the caller's stop into one.
    std::stop_callback forward(stop, [&due] { due.request_stop(); });
    cv.wait(lock, due.get_token(), [] { return false; });
    Unregister(key);
    return !stop.stop_requested();
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, const std::function<bool()>& pred) const override {
    // Nothing lets Advance wake a plain condition variable without racing its waiter, so
    // the waiter looks at the time again every millisecond of real time.
    std::stop_source due;
    const Key key = Register(deadline, due);
    while (!pred() && !due.stop_requested()) cv.wait_for(lock, std::chrono::milliseconds(1));
    Unregister(key);
    return pred();
  }

 private:
  using Key = std::pair<time_point, uint64_t>;

  // A deadline already come is due at once.
  Key Register(time_point deadline, const std::stop_source& due) const {
    std::lock_guard hold(mu_);
    const Key key{deadline, next_id_++};
    if (now_ >= deadline) {
      due.request_stop();
    } else {
      waiters_.emplace(key, due);
    }
    return key;
  }
  void Unregister(const Key& key) const {
    std::lock_guard hold(mu_);
    waiters_.erase(key);  // already gone when Advance made it due
  }

  mutable std::mutex mu_;
  time_point now_;
  mutable uint64_t next_id_ = 0;
  mutable std::map<Key, std::stop_source> waiters_;
};

}  // namespace pluvo::testsupport
