#include "packages/generationengine/runtime/start_gate.h"

namespace pluvo::generationengine::runtime {

Error StartGate::Pass(const Context& ctx) {
  // The wake-up takes the lock so that it cannot slip in between the check and the wait.
  std::shared_ptr<StartGate> self = shared_from_this();
  CancelRegistration wake = ctx.AfterCancel([self] {
    std::lock_guard lock(self->mu_);
    self->cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return token_ || ctx.Done(); });
  if (!token_) {
    lock.unlock();
    wake.Stop();
    return ctx.Err();
  }
  token_ = false;
  const Clock::time_point next = next_;
  lock.unlock();

  // The token is held across the sleep, so the next starter waits for this one.
  Error err;
  if (Clock::now() < next && ctx.WaitUntil(next)) err = ctx.Err();
  if (!err && ctx.Done()) err = ctx.Err();

  lock.lock();
  if (!err) next_ = Clock::now() + interval_;
  token_ = true;
  lock.unlock();
  cv_.notify_one();
  wake.Stop();
  return err;
}

}  // namespace pluvo::generationengine::runtime
