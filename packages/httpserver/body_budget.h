// BodyBudget: the bytes of request bodies that requests in flight hold in memory (bodies
// read ahead on the event loop and bodies read whole), under one bound the server's
// connections share. A request that would pass it is refused with 503 instead of growing
// the process without limit. Bytes read ahead arrive before any handler could tell who
// sends them, so they may hold only a share of the bound: clients nobody authenticated yet
// cannot leave the rest of it without room. Internal to the server.
//
//   BodyBudget budget(256 << 20);
//   if (!budget.Take(n)) return Refuse(503);
//   ...
//   budget.Give(n);
//   if (!budget.TakeAhead(n)) StopReadingAhead();
#pragma once

#include <atomic>
#include <cstddef>

namespace pluvo::httpserver::internal {

class BodyBudget {
 public:
  // Read-ahead may hold a quarter of the bound.
  explicit BodyBudget(size_t capacity) : capacity_(capacity), ahead_capacity_(capacity / 4) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes n bytes when they fit under the bound; otherwise takes nothing and gives false.
  [[nodiscard]] bool Take(size_t n);
  void Give(size_t n);
  // The same for bytes read ahead, within their share as well.
  [[nodiscard]] bool TakeAhead(size_t n);
  void GiveAhead(size_t n);
  // n bytes read ahead now belong to a request's handler: they stay held, outside the share.
  void KeepAhead(size_t n);
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  static bool TakeWithin(std::atomic<size_t>& held, size_t capacity, size_t n);

  const size_t capacity_;
  const size_t ahead_capacity_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> ahead_{0};
};

}  // namespace pluvo::httpserver::internal
