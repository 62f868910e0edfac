/*
 * Plays scripted arrivals into a RateWindow on computed time points, without sleeping, so verdicts
 * and deadlines can be compared exactly.
 */
#include "packages/httpserver/rate_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pluvo::httpserver::internal {
namespace {

using std::chrono::milliseconds;

TEST(RateWindowTest, ATrickleFailsAndASteadyOrBurstyClientDoesNot) {
  struct Arrival {
    int at_ms;
    size_t bytes;
  };
  struct Case {
    std::string name;
    std::vector<Arrival> arrivals;
    bool want_ok;          // every arrival was in time
    int want_deadline_ms;  // afterwards, measured from the start
    int ours_ms = 0;       // time spent on the server's side first
  };
  // 100 bytes a second over one second: 100 bytes in every period.
  const RateFloor floor{100, milliseconds(1000)};
  // In the stall case 60 + 40 bytes fill the quota at 950 ms, so the deadline becomes 950 + 1000 =
  // 1950. With 99 bytes by 500 ms the period stays open, and the byte at 1001 is refused, leaving
  // the deadline at 1000.
  const std::vector<Case> cases = {
      {"nothing yet", {}, true, 1000},
      {"a byte now and then", {{200, 1}, {700, 1}, {1200, 1}}, false, 1000},
      {"enough in each period starts the next one", {{900, 100}, {1800, 100}}, true, 2800},
      {"a stall after a burst within the period", {{100, 60}, {950, 40}}, true, 1950},
      {"too little when the period ends", {{500, 99}, {1001, 1}}, false, 1000},
      {"time on the server's side does not count", {{1300, 1}}, true, 1500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    RateWindow window;
    window.Start(floor, start);
    // Moves the period's start: with 500 ms the deadline is 1500, so the byte at 1300 is in time.
    window.Extend(milliseconds(c.ours_ms));
    bool ok = true;
    // Add stands left of && so that it still runs after an earlier arrival failed.
    for (const Arrival& a : c.arrivals)
      ok = window.Add(a.bytes, start + milliseconds(a.at_ms)) && ok;
    EXPECT_EQ(ok, c.want_ok);
    EXPECT_EQ(window.Deadline(), start + milliseconds(c.want_deadline_ms));
  }
}

TEST(RateWindowTest, NoFloorNeverFails) {
  RateWindow window;
  auto start = std::chrono::steady_clock::now();
  window.Start(RateFloor{}, start);
  // A zero quota returns true before the deadline is looked at, even for no bytes after ten hours.
  EXPECT_TRUE(window.Add(0, start + std::chrono::hours(10)));
  EXPECT_EQ(window.Deadline(), std::chrono::steady_clock::time_point::max());
}

}  // namespace
}  // namespace pluvo::httpserver::internal
