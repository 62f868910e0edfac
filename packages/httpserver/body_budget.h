// BodyBudget: the bytes of request bodies that requests in flight hold in memory (bodies
// read ahead on the event loop and bodies read whole), under one bound the server's
// connections share. A request that would pass it is refused with 503 instead of growing
// the process without limit. Internal to the server.
//
//   BodyBudget budget(256 << 20);
//   if (!budget.Take(n)) return Refuse(503);
//   ...
//   budget.Give(n);
#pragma once

#include <atomic>
#include <cstddef>

namespace pluvo::httpserver::internal {

class BodyBudget {
 public:
  explicit BodyBudget(size_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes n bytes when they fit under the bound; otherwise takes nothing and gives false.
  [[nodiscard]] bool Take(size_t n);
  void Give(size_t n);
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const size_t capacity_;
  std::atomic<size_t> held_{0};
};

}  // namespace pluvo::httpserver::internal
