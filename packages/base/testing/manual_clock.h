// ManualClock: a TimeSource whose time moves only when the test says so. Advance(d) moves
// it and wakes every sleeper and waiter whose deadline has come; Waiters() tells how many
// wait on it, so a test knows the code under test has reached its wait before advancing.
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
    // Before taking mu: a stop already requested runs the callback here and now.
    std::stop_callback forward(stop, [&mu, &cv] {
      // Taking mu orders the notification after the sleeper's check of the stop request.
      std::lock_guard hold(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    WaitUntil(lock, cv, deadline, [&] { return stop.stop_requested(); });
    return !stop.stop_requested();
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 time_point deadline, const std::function<bool()>& pred) const override {
    std::stop_source wake;
    Key key;
    {
      std::lock_guard hold(mu_);
      if (now_ >= deadline) return pred();
      key = {deadline, next_id_++};
      waiters_.emplace(key, wake);
    }
    // The stop overload of wait wakes without a lost notification when Advance requests it.
    bool ok = cv.wait(lock, wake.get_token(), pred);
    {
      std::lock_guard hold(mu_);
      waiters_.erase(key);  // already gone when Advance woke it
    }
    return ok;
  }

 private:
  using Key = std::pair<time_point, uint64_t>;

  mutable std::mutex mu_;
  time_point now_;
  mutable uint64_t next_id_ = 0;
  mutable std::map<Key, std::stop_source> waiters_;
};

}  // namespace pluvo::testsupport
