// WaitCounter: counts work in flight (requests, background loops) and lets a closer wait
// until none is left.
//
//   WaitCounter requests;
//   requests.Add();            // before the work can be seen by a closer
//   ... serve ...
//   requests.Done();
//   requests.Wait();           // on close: returns once the count is zero
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pluvo::app {

class WaitCounter {
 public:
  void Add();
  void Done();
  int64_t Count() const;
  // Blocks until the count is zero.
  void Wait() const;
  // Blocks until the count is zero or the time has passed; whether it is zero.
  bool WaitFor(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace pluvo::app
