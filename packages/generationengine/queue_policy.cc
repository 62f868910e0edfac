/*
 * Turns a rate limit into the gap between starts.
 */
#include "packages/generationengine/queue_policy.h"

namespace pluvo::generationengine {

std::chrono::nanoseconds QueueRateLimit::Interval() const {
  if (value <= 0) return std::chrono::nanoseconds(0);
  const int64_t period = unit == "RPS" ? std::chrono::nanoseconds(std::chrono::seconds(1)).count()
                                       : std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  // 7 RPM: 60,000,000,000 / 7 leaves a remainder, so 8,571,428,571 becomes 8,571,428,572; rounding
  // down would exceed the rate.
  return std::chrono::nanoseconds(period / value + (period % value != 0 ? 1 : 0));
}

}  // namespace pluvo::generationengine
