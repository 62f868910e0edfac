#include "packages/sqldb/write_gate.h"

namespace pluvo::sqldb::internal {

WriteGate::Outcome WriteGate::Acquire(const Context& ctx, Clock::duration timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.held) {
    s.held = true;
    return Outcome::kAcquired;
  }
  if (ctx.Done()) return Outcome::kContextEnded;
  auto waiter = std::make_shared<Waiter>();
  waiter->since = Clock::now();
  s.queue.push_back(waiter.get());
  lock.unlock();
  // Wakes this waiter when the context ends; a late callback keeps the state alive.
  std::shared_ptr<State> keep = state_;
  CancelRegistration reg = ctx.AfterCancel([keep, waiter] {
    std::lock_guard inner(keep->mu);
    waiter->cv.notify_one();
  });
  lock.lock();
  Clock::time_point deadline = waiter->since + timeout;
  Outcome outcome;
  while (true) {
    if (waiter->granted) {
      outcome = Outcome::kAcquired;
      break;
    }
    if (!s.held) {
      s.held = true;
      s.queue.remove(waiter.get());
      outcome = Outcome::kAcquired;
      break;
    }
    if (ctx.Done()) {
      outcome = Outcome::kContextEnded;
      break;
    }
    if (Clock::now() >= deadline) {
      outcome = Outcome::kTimedOut;
      break;
    }
    waiter->cv.wait_until(lock, deadline);
  }
  if (outcome != Outcome::kAcquired) {
    s.queue.remove(waiter.get());
    // This waiter may have been the one woken for a free gate: pass the wake-up on.
    if (!s.held && !s.queue.empty()) s.queue.front()->cv.notify_one();
  }
  lock.unlock();
  reg.Stop();
  return outcome;
}

void WriteGate::Release() {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (s.queue.empty()) {
    s.held = false;
    return;
  }
  Waiter* first = s.queue.front();
  if (Clock::now() - first->since >= kHandOffAfter) {
    // The first waiter has waited long enough: it gets the gate before anyone else can.
    s.queue.pop_front();
    first->granted = true;
  } else {
    s.held = false;
  }
  first->cv.notify_one();
}

}  // namespace pluvo::sqldb::internal
