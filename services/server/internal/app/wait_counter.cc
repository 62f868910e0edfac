/*
 * Waiters sleep on a condition variable until Done brings the mutex-guarded count to zero, and
 * recheck it on waking.
 */
#include "services/server/internal/app/wait_counter.h"

namespace pluvo::app {

void WaitCounter::Add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void WaitCounter::Done() {
  bool zero = false;
  {
    std::lock_guard lock(mu_);
    // An unmatched Done leaves zero, not a negative count that would keep Wait blocked.
    if (count_ > 0) --count_;
    zero = count_ == 0;
  }
  if (zero) cv_.notify_all();
}

int64_t WaitCounter::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void WaitCounter::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitCounter::WaitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return count_ == 0; });
}

}  // namespace pluvo::app
