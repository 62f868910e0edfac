// OneShot: a signal raised once that any number of threads can wait for, each giving up
// when its own context ends first. Copies share one signal.
//
//   OneShot done;
//   std::thread worker([done] { Work(); done.Fire(); });
//   if (!done.WaitOrEnd(ctx)) return ctx.Err();   // ctx ended first
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "packages/base/context.h"

namespace pluvo {

class OneShot {
 public:
  OneShot();

  // Raises the signal; later calls do nothing.
  void Fire() const;
  bool Fired() const;
  // Blocks until the signal is raised.
  void Wait() const;
  // Blocks until the signal is raised (true) or ctx ends first (false).
  [[nodiscard]] bool WaitOrEnd(const Context& ctx) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace pluvo
