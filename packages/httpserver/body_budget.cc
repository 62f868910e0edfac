/*
 * Counts bytes in two lock-free totals: held_ has them all, ahead_ the read-ahead part, which
 * GiveAhead or KeepAhead must later take off.
 */
#include "packages/httpserver/body_budget.h"

namespace pluvo::httpserver::internal {

bool BodyBudget::TakeWithin(std::atomic<size_t>& held, size_t capacity, size_t n) {
  size_t now = held.load(std::memory_order_relaxed);
  do {
    // Subtracting keeps the sum from overflowing: at capacity 100 with 80 held, 20 fits and 21
    // does not.
    if (n > capacity || now > capacity - n) return false;
  } while (!held.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

bool BodyBudget::Take(size_t n) { return n == 0 || TakeWithin(held_, capacity_, n); }

void BodyBudget::Give(size_t n) {
  if (n > 0) held_.fetch_sub(n, std::memory_order_relaxed);
}

bool BodyBudget::TakeAhead(size_t n) {
  if (n == 0) return true;
  if (!TakeWithin(ahead_, ahead_capacity_, n)) return false;
  if (Take(n)) return true;
  // The share was taken first, so it goes back when the whole bound has no room.
  ahead_.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void BodyBudget::GiveAhead(size_t n) {
  if (n == 0) return;
  ahead_.fetch_sub(n, std::memory_order_relaxed);
  Give(n);
}

void BodyBudget::KeepAhead(size_t n) {
  if (n > 0) ahead_.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace pluvo::httpserver::internal
