/*
 * Recognises transactions that lost a race and reruns them with growing, randomised waits.
 */
#include "packages/sqldb/lost_race.h"

#include <algorithm>
#include <random>

#include "packages/sqldb/errors.h"

namespace pluvo::sqldb {

bool IsLostRace(const Error& err) {
  const std::string state = SQLState(err);
  return state == "40001" || state == "40P01";
}

std::chrono::microseconds LostRaceWait(int failed) {
  constexpr int64_t kFirstUs = 5000;
  constexpr int64_t kMostUs = 160000;
  // With failed = 1 the window is 2500 to 5000; at 6 the shift reaches 160000 and min holds it
  // there. The clamp bounds the shift for any failed.
  const int64_t high = std::min(kMostUs, kFirstUs << std::clamp(failed - 1, 0, 10));
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int64_t> in_window(high / 2, high);
  return std::chrono::microseconds(in_window(random));
}

Error RetryLostRaces(const Context& ctx, const std::function<Error()>& attempt,
                     const std::function<bool(const Error&)>& retryable) {
  for (int failed = 1;; ++failed) {
    if (ctx.Done()) return ctx.Err();
    Error err = attempt();
    if (!err || !retryable(err)) return err;
    // Tested before the wait, so the last failure returns without a pointless sleep.
    if (failed == kLostRaceAttempts) return err;
    if (ctx.WaitFor(LostRaceWait(failed))) return ctx.Err();
  }
}

}  // namespace pluvo::sqldb
