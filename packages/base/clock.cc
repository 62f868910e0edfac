/*
 * Implements the real clock on condition variable waits, through one stateless object that all
 * callers share.
 */
#include "packages/base/clock.h"

namespace pluvo {
namespace {

class RealTimeSource final : public TimeSource {
 public:
  time_point Now() const override { return Clock::now(); }

  bool SleepUntil(time_point deadline, std::stop_token stop) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies cv: only the stop request or the deadline ends the wait.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    // Asks the token, not the wait's result: a stop that arrives just as the deadline passes also
    // gives false.
    return !stop.stop_requested();
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, const std::function<bool()>& pred) const override {
    return cv.wait_until(lock, deadline, pred);
  }
};

}  // namespace

const TimeSource& RealTime() {
  // Never deleted, so code still running during static destruction can use it.
  static const RealTimeSource* const real = new RealTimeSource();
  return *real;
}

}  // namespace pluvo
