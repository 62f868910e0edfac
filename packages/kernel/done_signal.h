// DoneSignal: a one-shot signal that any number of threads can wait for, each giving up
// when its own context ends first. Copies share one signal.
//
//   DoneSignal done;
//   std::jthread worker([done] { Work(); done.Fire(); });
//   if (!done.WaitOrEnd(ctx)) return ctx.Err();   // ctx ended first
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "packages/base/context.h"

namespace pluvo::kernel::internal {

class DoneSignal {
 public:
  DoneSignal();

  void Fire() const;
  bool Fired() const;
  // Blocks until the signal fires (true) or ctx ends first (false).
  bool WaitOrEnd(const Context& ctx) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace pluvo::kernel::internal
