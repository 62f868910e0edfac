#include "services/server/internal/service/generation/tasks/notification_broker.h"

#include <utility>

#include "packages/base/log.h"
#include "packages/base/strings.h"

namespace pluvo::service::generation::tasks {

bool NotificationEventQueue::TrySend(const GenerationNotificationEvent& event) {
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= kCapacity) return false;
    events_.push_back(event);
  }
  cv_.notify_one();
  return true;
}

std::optional<GenerationNotificationEvent> NotificationEventQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  GenerationNotificationEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

Result<GenerationNotificationEvent> NotificationEventQueue::Receive(const Context& ctx) {
  // The context's end must wake the wait below.
  CancelRegistration wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !events_.empty() || ctx.Done(); });
  if (events_.empty()) {
    lock.unlock();
    wake.Stop();
    return ctx.Err();
  }
  GenerationNotificationEvent event = std::move(events_.front());
  events_.pop_front();
  lock.unlock();
  wake.Stop();
  return event;
}

size_t NotificationEventQueue::Size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

NotificationBroker::NotificationBroker() : state_(std::make_shared<State>()) {}

NotificationSubscription NotificationBroker::Subscribe() const { return SubscribeAs("", true); }

NotificationSubscription NotificationBroker::SubscribeAccount(std::string_view account_id) const {
  return SubscribeAs(strings::TrimSpaceCopy(account_id), false);
}

NotificationSubscription NotificationBroker::SubscribeAs(std::string account_id, bool all) const {
  auto queue = std::make_shared<NotificationEventQueue>();
  {
    std::unique_lock lock(state_->mu);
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

void NotificationBroker::Publish(const GenerationNotificationEvent& event) const {
  std::shared_lock lock(state_->mu);
  for (const auto& [key, subscriber] : state_->subscribers) {
    const bool receives = subscriber.all || (!subscriber.account_id.empty() &&
                                             subscriber.account_id == event.owner_account_id);
    if (!receives) continue;
    if (!subscriber.queue->TrySend(event)) {
      Log().Warn("generation notification event dropped", {{"notification_id", event.id}});
    }
  }
}

}  // namespace pluvo::service::generation::tasks
