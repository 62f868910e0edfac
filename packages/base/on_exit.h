// Runs a function when the scope that holds it ends, on every way out.
//
//   pluvo::OnExit unlock([&] { mu.unlock(); });
#pragma once

#include <functional>
#include <utility>

namespace pluvo {

class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() {
    if (fn_) fn_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace pluvo
