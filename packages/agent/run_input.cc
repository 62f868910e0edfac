/*
 * Passes steering inputs from a sender to an engine through a one-place queue and carries the
 * answer back. Submit records and queues a delivery, Receive takes it off, and the sender blocks
 * in Wait until Confirm or the end of its context. The mailbox's own mutex is taken before a
 * queue's or a delivery's; Receive takes only the queue's, so a waiting engine does not hold up
 * Submit or Close.
 */
#include "packages/agent/run_input.h"

#include "packages/agent/errors.h"

namespace pluvo::agent {

bool RunInputDelivery::Begin() {
  std::lock_guard lock(state_->mu);
  if (state_->finished) return false;
  state_->attempted = true;
  return true;
}

void RunInputDelivery::Confirm(bool accepted, const Error& err) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->finished = true;
    state_->result = RunInputResult{.attempted = state_->attempted, .accepted = accepted};
    state_->err = err;
  }
  state_->cv.notify_all();
}

bool RunInputDelivery::Wait(const Context& ctx) {
  std::shared_ptr<State> state = state_;
  // Registered before the lock is taken: it runs at once when ctx has already ended.
  CancelRegistration wake = ctx.AfterCancel([state] {
    // Taking the mutex before notifying keeps a cancellation from slipping in between the waiter's
    // test of ctx.Done() and its sleep, which would lose the wake-up.
    std::lock_guard inner(state->mu);
    state->cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->finished || ctx.Done(); });
    finished = state->finished;
  }
  wake.Stop();
  return finished;
}

std::pair<RunInputResult, Error> RunInputDelivery::Outcome() {
  std::lock_guard lock(state_->mu);
  return {state_->result, state_->err};
}

namespace internal {

RunInputMailbox::RunInputMailbox() : queue_(std::make_shared<Queue>()) {}

Result<std::shared_ptr<RunInputDelivery>> RunInputMailbox::Submit(RunInput input) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrRunTerminal();
  if (deliveries_.contains(input.id)) return ErrAlreadyExists();
  std::string id = input.id;
  auto delivery = std::make_shared<RunInputDelivery>(std::move(input));
  {
    std::lock_guard queued(queue_->mu);
    // Refused before the id is recorded, so the sender may submit the same id again later.
    if (queue_->waiting) return ErrActiveRun();
    queue_->waiting = delivery;
  }
  queue_->cv.notify_all();
  deliveries_[id] = delivery;
  return delivery;
}

void RunInputMailbox::Forget(const std::string& id,
                             const std::shared_ptr<RunInputDelivery>& delivery) {
  std::lock_guard lock(mu_);
  auto it = deliveries_.find(id);
  // The pointer must match too: once a forgotten id has been sent again, a late Forget for the old
  // delivery leaves the new one alone.
  if (it != deliveries_.end() && it->second == delivery) deliveries_.erase(it);
}

void RunInputMailbox::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Deliveries already confirmed keep their outcome, since Confirm ignores later calls.
  for (auto& [id, delivery] : deliveries_) delivery->Confirm(false, ErrRunTerminal());
}

Result<std::shared_ptr<RunInputDelivery>> RunInputMailbox::Receive(const Context& ctx) {
  std::shared_ptr<Queue> queue = queue_;
  CancelRegistration wake = ctx.AfterCancel([queue] {
    std::lock_guard inner(queue->mu);
    queue->cv.notify_all();
  });
  std::unique_lock lock(queue->mu);
  queue->cv.wait(lock, [&] { return queue->waiting != nullptr || ctx.Done(); });
  // Tested instead of the context, so an input that is already queued is handed over even when ctx
  // has ended.
  if (!queue->waiting) {
    lock.unlock();
    wake.Stop();
    return ctx.Err();
  }
  std::shared_ptr<RunInputDelivery> delivery = std::move(queue->waiting);
  queue->waiting.reset();
  lock.unlock();
  wake.Stop();
  return delivery;
}

}  // namespace internal
}  // namespace pluvo::agent
