/*
 * Bytes are counted against a quota per period, and the arrival that fills it starts the next
 * period, dropping any surplus.
 */
#include "packages/httpserver/rate_window.h"

namespace pluvo::httpserver::internal {

void RateWindow::Start(const RateFloor& floor, TimePoint now) {
  period_ = floor.period;
  need_ = period_.count() > 0 ? static_cast<size_t>(static_cast<double>(floor.bytes_per_second) *
                                                    static_cast<double>(period_.count()) / 1000.0)
                              : 0;
  since_ = now;
  bytes_ = 0;
}

bool RateWindow::Add(size_t n, TimePoint now) {
  if (need_ == 0) return true;
  // Checked before counting, so late bytes cannot rescue a period that ran out; an arrival exactly
  // at the deadline still counts.
  if (now > Deadline()) return false;
  bytes_ += n;
  if (bytes_ >= need_) {
    since_ = now;
    bytes_ = 0;
  }
  return true;
}

RateWindow::TimePoint RateWindow::Deadline() const {
  if (need_ == 0) return TimePoint::max();
  return since_ + period_;
}

}  // namespace pluvo::httpserver::internal
