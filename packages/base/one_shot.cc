#include "packages/base/one_shot.h"

namespace pluvo {

OneShot::OneShot() : state_(std::make_shared<State>()) {}

void OneShot::Fire() const {
  {
    std::lock_guard lock(state_->mu);
    state_->fired = true;
  }
  state_->cv.notify_all();
}

bool OneShot::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

void OneShot::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->fired; });
}

bool OneShot::WaitOrEnd(const Context& ctx) const {
  // The wake-up takes the lock so that it cannot slip in between the check and the wait.
  std::shared_ptr<State> state = state_;
  CancelRegistration wake = ctx.AfterCancel([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  bool fired = false;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->fired || ctx.Done(); });
    fired = state->fired;
  }
  wake.Stop();
  return fired;
}

}  // namespace pluvo
