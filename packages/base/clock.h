// TimeSource: where time-driven code reads the time and waits for it, so that a test can
// drive that code with a manual clock instead of sleeping. RealTime() is the steady clock;
// code takes a `const TimeSource&` defaulting to it, so callers stay unchanged.
//
//   const TimeSource& time = RealTime();
//   while (time.SleepUntil(time.Now() + interval, stop)) Tick();   // until stop is requested
//   time.WaitUntil(lock, cv, time.Now() + linger, [&] { return ready; });
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "packages/base/context.h"

namespace pluvo {

class TimeSource {
 public:
  using time_point = Clock::time_point;
  using duration = Clock::duration;

  virtual ~TimeSource() = default;

  virtual time_point Now() const = 0;
  // Blocks until deadline or until stop is requested; true when the deadline came first.
  virtual bool SleepUntil(time_point deadline, std::stop_token stop) const = 0;
  // Waits on cv, whose lock the caller holds, until pred holds or deadline passes, and
  // gives pred().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         time_point deadline, const std::function<bool()>& pred) const = 0;
};

// The steady clock; lives for the whole process.
const TimeSource& RealTime();

}  // namespace pluvo
