// WriteGate: lets one writing transaction at a time into a SQLite database from this
// process. SQLite's own busy handler polls with growing sleeps, so busy writers of one
// process could starve each other past the busy time-out; waiters here queue instead and
// are woken when the gate is free. A writer that asks again at once may take the gate
// back (which keeps throughput up), but once the first waiter has waited kHandOffAfter,
// the gate passes straight to it. Other processes still meet SQLite's locking and the
// connection's busy handler.
//
//   internal::WriteGate gate;
//   if (gate.Acquire(ctx, std::chrono::milliseconds(5000)) == WriteGate::Outcome::kAcquired) {
//     ...  // BEGIN IMMEDIATE ... COMMIT
//     gate.Release();
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "packages/base/context.h"

namespace pluvo::sqldb::internal {

class WriteGate {
 public:
  enum class Outcome { kAcquired, kTimedOut, kContextEnded };
  static constexpr Clock::duration kHandOffAfter = std::chrono::milliseconds(5);

  WriteGate() : state_(std::make_shared<State>()) {}

  Outcome Acquire(const Context& ctx, Clock::duration timeout);
  void Release();

 private:
  struct Waiter {
    std::condition_variable cv;
    Clock::time_point since;
    bool granted = false;  // handed the gate by Release
  };
  struct State {
    std::mutex mu;
    bool held = false;
    std::list<Waiter*> queue;  // in arrival order
  };
  std::shared_ptr<State> state_;
};

}  // namespace pluvo::sqldb::internal
