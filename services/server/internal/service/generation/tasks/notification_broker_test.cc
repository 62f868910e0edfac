// The notification broker: who receives an event, the bound of a subscriber's queue, and
// the end of a subscription.
#include "services/server/internal/service/generation/tasks/notification_broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::generation::tasks {
namespace {

GenerationNotificationEvent BrokerEvent(const std::string& id, const std::string& owner = "") {
  GenerationNotificationEvent event;
  event.owner_account_id = owner;
  event.id = id;
  event.type = "generation.task.started";
  return event;
}

std::vector<std::string> Drain(NotificationEventQueue& queue) {
  std::vector<std::string> ids;
  while (auto event = queue.TryReceive()) ids.push_back(event->id);
  return ids;
}

TEST(NotificationBrokerTest, EverySubscriberOrOnlyItsAccount) {
  NotificationBroker broker;
  NotificationSubscription all = broker.Subscribe();
  NotificationSubscription a = broker.SubscribeAccount(" acct-a ");
  NotificationSubscription b = broker.SubscribeAccount("acct-b");
  NotificationSubscription blank = broker.SubscribeAccount(" ");

  broker.Publish(BrokerEvent("desktop"));
  broker.Publish(BrokerEvent("of-a", "acct-a"));
  broker.Publish(BrokerEvent("of-b", "acct-b"));

  EXPECT_EQ(Drain(*all.events), (std::vector<std::string>{"desktop", "of-a", "of-b"}));
  EXPECT_EQ(Drain(*a.events), std::vector<std::string>{"of-a"});
  EXPECT_EQ(Drain(*b.events), std::vector<std::string>{"of-b"});
  EXPECT_TRUE(Drain(*blank.events).empty());
}

TEST(NotificationBrokerTest, AFullQueueDropsOnlyItsOwnEvents) {
  NotificationBroker broker;
  NotificationSubscription slow = broker.Subscribe();
  NotificationSubscription fast = broker.Subscribe();
  std::vector<std::string> fast_seen;
  for (int i = 0; i < 130; ++i) {
    broker.Publish(BrokerEvent("e" + std::to_string(i)));
    while (auto event = fast.events->TryReceive()) fast_seen.push_back(event->id);
  }
  EXPECT_EQ(NotificationEventQueue::kCapacity, 128u);
  std::vector<std::string> kept = Drain(*slow.events);
  ASSERT_EQ(kept.size(), 128u);
  EXPECT_EQ(kept.front(), "e0");
  EXPECT_EQ(kept.back(), "e127");
  EXPECT_EQ(fast_seen.size(), 130u);
}

TEST(NotificationBrokerTest, UnsubscribingStopsDeliveryButKeepsWhatIsQueued) {
  NotificationBroker broker;
  NotificationSubscription sub = broker.Subscribe();
  broker.Publish(BrokerEvent("before"));
  sub.unsubscribe();
  sub.unsubscribe();
  broker.Publish(BrokerEvent("after"));
  EXPECT_EQ(Drain(*sub.events), std::vector<std::string>{"before"});

  // A subscription that outlives its broker unsubscribes from nothing.
  NotificationSubscription orphan;
  {
    NotificationBroker gone;
    orphan = gone.Subscribe();
  }
  orphan.unsubscribe();
}

TEST(NotificationBrokerTest, ReceiveWaitsForAnEventOrTheEndOfItsContext) {
  NotificationBroker broker;
  NotificationSubscription sub = broker.Subscribe();
  std::jthread publisher([&] { broker.Publish(BrokerEvent("late")); });
  auto event = sub.events->Receive(Context::Background());
  PLUVO_ASSERT_OK(event);
  EXPECT_EQ(event->id, "late");

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] { cancel(); });
  auto none = sub.events->Receive(ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrCanceled()));
}

TEST(NotificationBrokerTest, EveryQueueHoldsTheSameDeliveryAndTakesWhatQueuedAtOnce) {
  NotificationBroker broker;
  NotificationSubscription a = broker.Subscribe();
  NotificationSubscription b = broker.Subscribe();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const char* id : {"e1", "e2", "e3"}) broker.Publish(BrokerEvent(id));

  auto first = a.events->ReceiveAll(Context::Background(), deadline);
  auto second = b.events->ReceiveAll(Context::Background(), deadline);
  PLUVO_ASSERT_OK(first);
  PLUVO_ASSERT_OK(second);
  ASSERT_EQ(first->size(), 3u);
  ASSERT_EQ(second->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*first)[i]->event().id, "e" + std::to_string(i + 1));
    EXPECT_EQ((*first)[i].get(), (*second)[i].get());
  }
  EXPECT_EQ(a.events->Size(), 0u);
}

TEST(NotificationBrokerTest, ReceiveAllWaitsForEventsTheDeadlineOrTheEndOfItsContext) {
  NotificationBroker broker;
  NotificationSubscription sub = broker.Subscribe();

  // A deadline gone by gives nothing, and no error.
  auto none = sub.events->ReceiveAll(Context::Background(), std::chrono::steady_clock::now());
  PLUVO_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  std::jthread publisher([&] { broker.Publish(BrokerEvent("late")); });
  auto late =
      sub.events->ReceiveAll(Context::Background(), std::chrono::steady_clock::time_point::max());
  PLUVO_ASSERT_OK(late);
  ASSERT_EQ(late->size(), 1u);
  EXPECT_EQ(late->front()->event().id, "late");

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] { cancel(); });
  auto ended = sub.events->ReceiveAll(ctx, std::chrono::steady_clock::time_point::max());
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(Is(ended.error(), ErrCanceled()));
}

}  // namespace
}  // namespace pluvo::service::generation::tasks
