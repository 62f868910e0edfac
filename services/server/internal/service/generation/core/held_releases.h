// What one operation of the service holds while it runs (the workspace lease, conversation
// reservations), given back last taken first on every way out.
//
//   HeldReleases held;
//   held.Hold(std::move(lease));
//   held.Hold(prepared->release);   // released first
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace pluvo::service::generation::core {

class HeldReleases {
 public:
  HeldReleases() = default;
  HeldReleases(const HeldReleases&) = delete;
  HeldReleases& operator=(const HeldReleases&) = delete;
  ~HeldReleases() {
    for (auto it = releases_.rbegin(); it != releases_.rend(); ++it) {
      if (*it) (*it)();
    }
  }

  void Hold(std::function<void()> release) { releases_.push_back(std::move(release)); }

 private:
  std::vector<std::function<void()>> releases_;
};

}  // namespace pluvo::service::generation::core
