/*
 * Carries each published event from the broker into the queues of the subscribers it concerns,
 * where readers take it by waiting, by polling or after a wake-up call. The broker's subscriber
 * map and each queue have their own mutex; a send takes the map's lock first and the queue's
 * second. Queues hold pointers to one shared immutable event, so the cost of a further subscriber
 * is a pointer and not a copy. Ending a subscription removes the queue from the map, while the
 * reader's own pointer keeps it usable.
 */
#include "services/server/internal/service/generation/tasks/notification_broker.h"

#include <iterator>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/strings.h"

namespace pluvo::service::generation::tasks {

Result<std::shared_ptr<const std::string>> NotificationDelivery::Encoded(Encoder encode) const {
  // Concurrent streams wait here until the first has finished, after which the cached fields are
  // no longer written and can be read without a lock. A failure is kept as well: later calls with
  // the same encoder get that error and do not try again.
  std::call_once(once_, [&] {
    encoder_ = encode;
    Result<std::string> encoded = encode(event_);
    if (encoded.ok()) {
      encoded_ = std::make_shared<const std::string>(std::move(*encoded));
    } else {
      encode_err_ = encoded.error();
    }
  });
  if (encode != encoder_) {
    PLUVO_ASSIGN_OR_RETURN(std::string encoded, encode(event_));
    return std::make_shared<const std::string>(std::move(encoded));
  }
  if (encode_err_) return encode_err_;
  return encoded_;
}

bool NotificationEventQueue::TrySend(const GenerationNotificationEvent& event) {
  return TrySend(std::make_shared<const NotificationDelivery>(event));
}

bool NotificationEventQueue::TrySend(NotificationDeliveryPtr delivery) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= kCapacity) return false;
    // The wake-up is only for the step from empty to non-empty: of three events sent before the
    // reader drains the queue, the first alone triggers it. Holding the shared pointer keeps the
    // function alive if SetWakeup replaces it meanwhile.
    if (events_.empty()) wake = wake_;
    events_.push_back(std::move(delivery));
  }
  cv_.notify_one();
  // Called after the queue's lock is released, so the function may itself call TakeAll.
  if (wake) (*wake)();
  return true;
}

std::vector<NotificationDeliveryPtr> NotificationEventQueue::TakeAll() {
  std::lock_guard lock(mu_);
  std::vector<NotificationDeliveryPtr> taken(std::make_move_iterator(events_.begin()),
                                             std::make_move_iterator(events_.end()));
  events_.clear();
  return taken;
}

void NotificationEventQueue::SetWakeup(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // Setting a function does not call it for events already queued, and the next send stays silent
  // too while the queue is non-empty. Drain with TakeAll after setting it.
  wake_ = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
}

std::optional<GenerationNotificationEvent> NotificationEventQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  // Copied, not moved: other subscribers' queues may hold the same delivery.
  GenerationNotificationEvent event = events_.front()->event();
  events_.pop_front();
  return event;
}

Result<GenerationNotificationEvent> NotificationEventQueue::Receive(const Context& ctx) {
  // The context's end must wake the wait below.
  CancelRegistration wake = ctx.AfterCancel([this] {
    // Taking the lock keeps a cancellation from falling between the reader's check of ctx and its
    // going to sleep, where the notification would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !events_.empty() || ctx.Done(); });
  // Queued events win over an ended context; the error is returned only when nothing is left to
  // read.
  if (events_.empty()) {
    lock.unlock();
    wake.Stop();
    return ctx.Err();
  }
  GenerationNotificationEvent event = events_.front()->event();
  events_.pop_front();
  // Unlocked before Stop because the callback takes the same mutex; a Stop that waited for a
  // running callback would otherwise deadlock.
  lock.unlock();
  wake.Stop();
  return event;
}

Result<std::vector<NotificationDeliveryPtr>> NotificationEventQueue::ReceiveAll(
    const Context& ctx, std::chrono::steady_clock::time_point deadline) {
  auto take = [this] {
    std::vector<NotificationDeliveryPtr> taken(std::make_move_iterator(events_.begin()),
                                               std::make_move_iterator(events_.end()));
    events_.clear();
    return taken;
  };
  {
    // A reader that finds events waiting takes them without registering for the wake-up.
    std::lock_guard lock(mu_);
    if (!events_.empty()) return take();
  }
  if (ctx.Done()) return ctx.Err();
  CancelRegistration wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !events_.empty() || ctx.Done(); });
  // Empty after a timeout, which is a success with no events; only an ended context with nothing
  // queued becomes an error.
  std::vector<NotificationDeliveryPtr> taken = take();
  lock.unlock();
  wake.Stop();
  if (taken.empty() && ctx.Done()) return ctx.Err();
  return taken;
}

size_t NotificationEventQueue::Size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

NotificationBroker::NotificationBroker(NotificationAnnounceFunc announce)
    : state_(std::make_shared<State>()), announce_(std::move(announce)) {}

NotificationSubscription NotificationBroker::Subscribe() const { return SubscribeAs("", true); }

NotificationSubscription NotificationBroker::SubscribeAccount(std::string_view account_id) const {
  return SubscribeAs(strings::TrimSpaceCopy(account_id), false);
}

NotificationSubscription NotificationBroker::SubscribeAs(std::string account_id, bool all) const {
  auto queue = std::make_shared<NotificationEventQueue>();
  {
    std::unique_lock lock(state_->mu);
    // The address serves purely as a key and is not dereferenced. The entry owns the queue too, so
    // the address cannot be reused while it is in the map.
    state_->subscribers[queue.get()] = Subscriber{std::move(account_id), all, queue};
  }
  // Weak: a stream that outlives the broker unsubscribes from nothing.
  std::weak_ptr<State> weak = state_;
  const NotificationEventQueue* key = queue.get();
  return NotificationSubscription{queue, [weak, key] {
                                    std::shared_ptr<State> state = weak.lock();
                                    if (!state) return;
                                    std::unique_lock lock(state->mu);
                                    state->subscribers.erase(key);
                                  }};
}

size_t NotificationBroker::Subscribers() const {
  std::shared_lock lock(state_->mu);
  return state_->subscribers.size();
}

void NotificationBroker::Publish(const GenerationNotificationEvent& event) const {
  // Local delivery comes first and has released the broker's lock by the time the announcement
  // runs. Events arriving from other instances enter through DeliverRemote directly and so are not
  // announced again.
  DeliverRemote(event);
  if (announce_) announce_(event);
}

void NotificationBroker::DeliverRemote(const GenerationNotificationEvent& event) const {
  NotificationDeliveryPtr delivery;
  std::shared_lock lock(state_->mu);
  for (const auto& [key, subscriber] : state_->subscribers) {
    // The blank test matters for events without an owner: a blank account would otherwise equal
    // the blank owner and receive them.
    const bool receives = subscriber.all || (!subscriber.account_id.empty() &&
                                             subscriber.account_id == event.owner_account_id);
    if (!receives) continue;
    // Created at the first match, so an event nobody receives is not copied. For an event of
    // acct-1 with subscribers "all", acct-1 and acct-2, the first two queues share one delivery
    // and the third gets nothing.
    if (!delivery) delivery = std::make_shared<const NotificationDelivery>(event);
    if (!subscriber.queue->TrySend(delivery)) {
      Log().Warn("generation notification event dropped", {{"notification_id", event.id}});
    }
  }
}

}  // namespace pluvo::service::generation::tasks
