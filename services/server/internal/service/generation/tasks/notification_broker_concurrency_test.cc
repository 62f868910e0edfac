// The notification broker under concurrent publishers while streams come and go.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "services/server/internal/service/generation/tasks/notification_broker.h"

namespace pluvo::service::generation::tasks {
namespace {

TEST(NotificationBrokerConcurrencyTest, PublishersNeverLoseEventsOfAStreamWithRoom) {
  constexpr int kPublishers = 4;
  constexpr int kEach = 30;  // all of them fit one queue
  static_assert(kPublishers * kEach <= NotificationEventQueue::kCapacity);
  NotificationBroker broker;
  NotificationSubscription steady = broker.Subscribe();
  NotificationSubscription mine = broker.SubscribeAccount("acct-1");
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < kPublishers; ++p) {
      threads.emplace_back([&broker, p] {
        for (int i = 0; i < kEach; ++i) {
          GenerationNotificationEvent event;
          event.id = std::to_string(p) + ":" + std::to_string(i);
          event.owner_account_id = p % 2 == 0 ? "acct-1" : "acct-2";
          broker.Publish(event);
        }
      });
    }
    // Streams that open and close meanwhile.
    threads.emplace_back([&broker] {
      for (int i = 0; i < 200; ++i) {
        NotificationSubscription churn = i % 2 ? broker.Subscribe() : broker.SubscribeAccount("a");
        (void)churn.events->TryReceive();
        churn.unsubscribe();
      }
    });
  }

  std::map<int, std::vector<int>> seen;  // per publisher, in arrival order
  while (auto event = steady.events->TryReceive()) {
    const size_t colon = event->id.find(':');
    seen[std::stoi(event->id.substr(0, colon))].push_back(std::stoi(event->id.substr(colon + 1)));
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPublishers));
  for (const auto& [publisher, order] : seen) {
    SCOPED_TRACE(publisher);
    ASSERT_EQ(order.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(order[i], i);
  }
  EXPECT_EQ(mine.events->Size(), static_cast<size_t>(kPublishers / 2 * kEach));
  steady.unsubscribe();
  mine.unsubscribe();
}

}  // namespace
}  // namespace pluvo::service::generation::tasks
