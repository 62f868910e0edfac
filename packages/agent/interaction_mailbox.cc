/*
 * Carries answers from the resolvers to the engine, keeping track of which requests are still
 * open. A request is registered as waiting, claimed by BeginResolve, and then either delivered or
 * put back by AbortResolve; Receive hands queued answers to the engine in order. DeliverConfirmed
 * also waits until the engine acknowledges. mu_ guards the maps and closed_, while the queue has a
 * mutex of its own that is taken after mu_, never before it.
 */
#include "packages/agent/interaction_mailbox.h"

#include "packages/agent/errors.h"
#include "packages/base/format.h"

namespace pluvo::agent::internal {

// The first outcome stays, so an acknowledgement after Close changes nothing. The error is stored
// before done_ fires, so a woken waiter reads the final result.
void InteractionDelivery::Complete(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (completed_) return;
    completed_ = true;
    err_ = err;
  }
  done_.Fire();
}

bool InteractionDelivery::Completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

// Tells the outcome only once the delivery is completed; callers check Completed or wait for Done
// first.
Error InteractionDelivery::Result() const {
  std::lock_guard lock(mu_);
  return err_;
}

// The queue is shared so that the cancel callback made in Receive can hold it independently of the
// mailbox.
InteractionMailbox::InteractionMailbox() : queue_(std::make_shared<Queue>()) {}

Error InteractionMailbox::Register(const InteractionRequest& request) {
  PLUVO_TRY(request.Validate());
  std::lock_guard lock(mu_);
  if (closed_) return ErrRunTerminal();
  // Only ids still pending count as duplicates; one that Deliver has finished with may be
  // registered again.
  if (pending_.count(request.id)) {
    return Errorf("%w: duplicate interaction %s", ErrInvalidInteraction(), request.id.String());
  }
  pending_[request.id] = State::kWaiting;
  requests_[request.id] = request.Clone();
  return Error();
}

Error InteractionMailbox::ValidateResponse(const InteractionResponse& answer, Time now) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(answer.interaction_id);
  if (it == requests_.end()) return ErrNotFound();
  return it->second.ValidateResponse(answer, now);
}

// Claims the request: of two concurrent resolvers one moves it from waiting to resolving and the
// other gets an error. Both delivery methods require this claim.
Error InteractionMailbox::BeginResolve(const InteractionID& id) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrRunTerminal();
  auto it = pending_.find(id);
  if (it == pending_.end()) return Errorf("%w: interaction %s", ErrNotFound(), id.String());
  if (it->second == State::kResolving) {
    return Errorf("%w: interaction %s is already resolving", ErrInvalidInteraction(), id.String());
  }
  it->second = State::kResolving;
  return Error();
}

// Gives the claim back so that another attempt can be made. Does nothing if the request was
// delivered or removed meanwhile.
void InteractionMailbox::AbortResolve(const InteractionID& id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it != pending_.end() && it->second == State::kResolving) it->second = State::kWaiting;
}

// Takes no lock itself; the caller must hold mu_.
bool InteractionMailbox::NotResolving(const InteractionID& id) const {
  auto it = pending_.find(id);
  return closed_ || it == pending_.end() || it->second != State::kResolving;
}

// Never waits for room: a full queue gives false and leaves the queue unchanged.
bool InteractionMailbox::TryQueue(InteractionResponse answer) {
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->answers.size() >= kInteractionQueueCapacity) return false;
    queue_->answers.push_back(std::move(answer));
  }
  queue_->cv.notify_one();
  return true;
}

Error InteractionMailbox::Deliver(const Context& ctx, const InteractionResponse& answer) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  if (NotResolving(answer.interaction_id)) return ErrRunTerminal();
  // When the queue is full the request stays claimed and recorded, so AbortResolve can reopen it.
  if (!TryQueue(answer.Clone())) {
    return Errorf("%w: interaction response queue is full", ErrInvalidInteraction());
  }
  pending_.erase(answer.interaction_id);
  requests_.erase(answer.interaction_id);
  return Error();
}

// Unlike Deliver, this leaves the request pending after success; Remove or Close drops it.
Error InteractionMailbox::DeliverConfirmed(const Context& ctx, const InteractionResponse& answer) {
  if (ctx.Done()) return ctx.Err();
  std::shared_ptr<InteractionDelivery> delivery;
  {
    std::lock_guard lock(mu_);
    if (NotResolving(answer.interaction_id)) return ErrRunTerminal();
    auto it = deliveries_.find(answer.interaction_id);
    // One that the engine refused may be tried again with a new delivery.
    if (it != deliveries_.end() && it->second->Completed() && it->second->Result()) {
      deliveries_.erase(it);
      it = deliveries_.end();
    }
    if (it != deliveries_.end()) {
      // The same answer sent again joins the earlier delivery, and returns at once if the engine
      // has already taken it. A different one, such as "deny" after "approve", is refused, since
      // the engine may already hold the first.
      const InteractionResponse& earlier = it->second->response();
      if (earlier.action_id != answer.action_id || earlier.cancelled != answer.cancelled ||
          earlier.values != answer.values) {
        return Errorf("%w: an earlier answer is already being delivered", ErrInvalidInteraction());
      }
      delivery = it->second;
    } else {
      InteractionResponse kept = answer.Clone();
      // The recorded copy has an empty handle, so a delivery never owns a delivery through its own
      // answer.
      kept.delivery = DeliveryHandle();
      delivery = std::make_shared<InteractionDelivery>(std::move(kept));
      InteractionResponse queued = answer.Clone();
      queued.delivery = DeliveryHandle(delivery);
      if (!TryQueue(std::move(queued))) {
        return Errorf("%w: interaction response queue is full", ErrInvalidInteraction());
      }
      // Recorded only after queueing succeeded; otherwise a repeat would wait for an answer the
      // engine never got.
      deliveries_[answer.interaction_id] = delivery;
    }
  }
  // The delivery stays recorded when the resolver gives up, so the engine may still
  // acknowledge it and a repeated answer waits for that instead of queueing a second copy.
  if (!delivery->Done().WaitOrEnd(ctx)) return ctx.Err();
  return delivery->Result();
}

// True only if the request was still pending, so false after Deliver. An answer already queued
// stays there for Receive.
bool InteractionMailbox::Remove(const InteractionID& id) {
  std::lock_guard lock(mu_);
  const bool was_pending = pending_.erase(id) > 0;
  requests_.erase(id);
  deliveries_.erase(id);
  return was_pending;
}

bool InteractionMailbox::Redacts(const InteractionID& id) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(id);
  return it != requests_.end() && it->second.redact_values;
}

bool InteractionMailbox::ConfirmsDelivery(const InteractionID& id) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(id);
  return it != requests_.end() && it->second.confirm_delivery;
}

Result<InteractionResponse> InteractionMailbox::Receive(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::shared_ptr<Queue> queue = queue_;
  // Taking the queue's mutex keeps the wake-up from falling between the waiter's check of ctx and
  // its sleep, where it would be lost.
  CancelRegistration wake = ctx.AfterCancel([queue] {
    std::lock_guard lock(queue->mu);
    queue->cv.notify_all();
  });
  std::unique_lock lock(queue->mu);
  queue->cv.wait(lock, [&] { return !queue->answers.empty() || ctx.Done(); });
  // An answer that is already there wins over a cancellation that came during the wait.
  if (queue->answers.empty()) {
    // Unlocked before Stop, so a callback waiting for this mutex can run to its end.
    lock.unlock();
    wake.Stop();
    return ctx.Err();
  }
  InteractionResponse answer = std::move(queue->answers.front());
  queue->answers.pop_front();
  lock.unlock();
  wake.Stop();
  return answer;
}

void InteractionMailbox::Close() {
  {
    // Completing the deliveries first releases any DeliverConfirmed still waiting; a resolution
    // blocked on one could otherwise hold up the wait for resolve_mu_ below. mu_ is let go in
    // between because a resolution in progress needs it.
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, delivery] : deliveries_) delivery->Complete(ErrRunTerminal());
  }
  // Waits for a resolution or closure in progress before dropping what it works on.
  std::lock_guard resolving(resolve_mu_);
  std::lock_guard lock(mu_);
  // The queue is left as it is: answers in it can still be received, and a waiting Receive ends
  // through its own context.
  pending_.clear();
  requests_.clear();
  deliveries_.clear();
}

}  // namespace pluvo::agent::internal
