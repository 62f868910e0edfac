#include "packages/kernel/done_signal.h"

namespace pluvo::kernel::internal {

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

void DoneSignal::Fire() const {
  {
    std::lock_guard lock(state_->mu);
    state_->fired = true;
  }
  state_->cv.notify_all();
}

bool DoneSignal::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

bool DoneSignal::WaitOrEnd(const Context& ctx) const {
  // Registered before our lock is taken: when ctx has already ended the callback runs
  // right here. It shares the state so it stays valid if it runs after we returned.
  std::shared_ptr<State> state = state_;
  CancelRegistration wake = ctx.AfterCancel([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  bool fired;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->fired || ctx.Done(); });
    fired = state->fired;
  }
  wake.Stop();
  return fired;
}

}  // namespace pluvo::kernel::internal
