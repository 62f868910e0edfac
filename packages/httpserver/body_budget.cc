#include "packages/httpserver/body_budget.h"

namespace pluvo::httpserver::internal {

bool BodyBudget::Take(size_t n) {
  if (n == 0) return true;
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > capacity_ || held > capacity_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(size_t n) {
  if (n > 0) held_.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace pluvo::httpserver::internal
