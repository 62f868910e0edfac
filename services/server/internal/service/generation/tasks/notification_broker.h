// NotificationBroker: the in-process fan-out of notification and task lifecycle events to
// the notification streams of open clients. A subscriber either receives every event (the
// desktop client) or only the events of its account (a web account's stream). Publishing
// never waits: an event for a full queue is dropped for that subscriber alone. Every queue
// holds the same delivery of an event, whose frame is encoded once for all of them.
//
//   NotificationBroker broker;
//   NotificationSubscription sub = broker.SubscribeAccount("acct-1");
//   broker.Publish(event);                        // reaches sub when its owner is acct-1
//   PLUVO_ASSIGN_OR_RETURN(auto next, sub.events->Receive(ctx));
//   sub.unsubscribe();                            // the stream's client went away
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/notification_bodies.h"

namespace pluvo::service::generation::tasks {

using domain::generationrecords::GenerationNotificationEvent;

// One published event as each subscriber's queue holds it: shared, never copied per
// subscriber. The bytes a stream writes for it are made once, by the first stream that asks,
// and shared by reference with the others.
class NotificationDelivery {
 public:
  using Encoder = Result<std::string> (*)(const GenerationNotificationEvent&);

  explicit NotificationDelivery(GenerationNotificationEvent event) : event_(std::move(event)) {}
  NotificationDelivery(const NotificationDelivery&) = delete;
  NotificationDelivery& operator=(const NotificationDelivery&) = delete;

  const GenerationNotificationEvent& event() const { return event_; }
  // What encode makes of the event. The first encoder asked is kept; another one encodes
  // anew on every call.
  [[nodiscard]] Result<std::shared_ptr<const std::string>> Encoded(Encoder encode) const;

 private:
  const GenerationNotificationEvent event_;
  mutable std::once_flag once_;
  mutable Encoder encoder_ = nullptr;
  mutable std::shared_ptr<const std::string> encoded_;
  mutable Error encode_err_;
};

using NotificationDeliveryPtr = std::shared_ptr<const NotificationDelivery>;

// One subscriber's bounded first-in first-out queue. Unsubscribing does not close it: what
// is queued stays readable, and a reader waits until its context ends.
class NotificationEventQueue {
 public:
  // Events one stream may have waiting; bounds what a stalled client holds.
  static constexpr size_t kCapacity = 128;

  // False, leaving the queue as it was, when it is full.
  [[nodiscard]] bool TrySend(const GenerationNotificationEvent& event);
  [[nodiscard]] bool TrySend(NotificationDeliveryPtr delivery);
  // The oldest queued event, without waiting.
  [[nodiscard]] std::optional<GenerationNotificationEvent> TryReceive();
  // The oldest queued event, waiting for one until ctx ends (then ctx.Err()).
  [[nodiscard]] Result<GenerationNotificationEvent> Receive(const Context& ctx);
  // Everything queued, oldest first, waiting for at least one until the deadline (then
  // none) or until ctx ends (then ctx.Err()): a reader that was busy takes what queued up
  // meanwhile in one go.
  [[nodiscard]] Result<std::vector<NotificationDeliveryPtr>> ReceiveAll(
      const Context& ctx, std::chrono::steady_clock::time_point deadline);
  // Everything queued, oldest first, without waiting.
  [[nodiscard]] std::vector<NotificationDeliveryPtr> TakeAll();
  // A reader that waits on no thread: wake is called (on the sender's thread, which may hold
  // the broker's lock: it must not block nor unsubscribe) whenever an event arrives in the
  // empty queue, and then takes what is queued with TakeAll.
  void SetWakeup(std::function<void()> wake);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<NotificationDeliveryPtr> events_;
  std::shared_ptr<const std::function<void()>> wake_;
};

// A queue and the function that ends its subscription (safe to call more than once).
struct NotificationSubscription {
  std::shared_ptr<NotificationEventQueue> events;
  std::function<void()> unsubscribe;
};

// Tells the other instances of a hosted deployment of an event published here.
using NotificationAnnounceFunc = std::function<void(const GenerationNotificationEvent&)>;

class NotificationBroker {
 public:
  explicit NotificationBroker(NotificationAnnounceFunc announce = nullptr);

  // Every event, whatever its owner.
  [[nodiscard]] NotificationSubscription Subscribe() const;
  // The events owned by the trimmed account; a blank account receives nothing.
  [[nodiscard]] NotificationSubscription SubscribeAccount(std::string_view account_id) const;
  // To this instance's subscribers, and announced to the other instances.
  void Publish(const GenerationNotificationEvent& event) const;
  // An event another instance published: to this instance's subscribers only.
  void DeliverRemote(const GenerationNotificationEvent& event) const;
  // Subscriptions not ended yet.
  size_t Subscribers() const;

 private:
  struct Subscriber {
    std::string account_id;
    bool all = false;
    std::shared_ptr<NotificationEventQueue> queue;
  };
  struct State {
    mutable std::shared_mutex mu;
    std::map<const NotificationEventQueue*, Subscriber> subscribers;
  };

  NotificationSubscription SubscribeAs(std::string account_id, bool all) const;

  std::shared_ptr<State> state_;
  NotificationAnnounceFunc announce_;
};

}  // namespace pluvo::service::generation::tasks
