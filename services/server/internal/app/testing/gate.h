// Gate: a latch a test opens once; waiters block until then, or give up after a time.
//
//   Gate entered;
//   std::thread worker([&] { entered.Open(); });
//   ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(5)));
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pluvo::app::testing {

class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // True when opened within the time.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace pluvo::app::testing
