// The notification broker under concurrent publishers while streams come and go, and one
// delivery encoded by many streams at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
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

TEST(NotificationBrokerConcurrencyTest, AReaderThatOnlyWakesOnDemandMissesNoEvent) {
  constexpr int kPublishers = 3;
  constexpr int kEach = 200;  // more than one queue holds: the reader must keep up
  NotificationBroker broker;
  NotificationSubscription sub = broker.Subscribe();
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  bool done = false;
  std::map<int, std::vector<int>> seen;
  int taken = 0;
  int published = 0;
  sub.events->SetWakeup([&] {
    std::lock_guard lock(mu);
    ++wakes;
    cv.notify_all();
  });
  // Takes what is queued only when woken, as an event-loop stream does.
  std::jthread reader([&] {
    int handled = 0;
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return wakes > handled || done; });
      if (wakes == handled && done) return;
      handled = wakes;
      lock.unlock();
      std::vector<NotificationDeliveryPtr> batch = sub.events->TakeAll();
      lock.lock();
      for (const auto& delivery : batch) {
        const std::string& id = delivery->event().id;
        const size_t colon = id.find(':');
        seen[std::stoi(id.substr(0, colon))].push_back(std::stoi(id.substr(colon + 1)));
        ++taken;
      }
      cv.notify_all();
    }
  });
  {
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          // Publishers ahead of the reader by a whole queue would lose events by design.
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] {
              return published - taken <
                     static_cast<int>(NotificationEventQueue::kCapacity) - kPublishers;
            });
            ++published;
          }
          GenerationNotificationEvent event;
          event.id = std::to_string(p) + ":" + std::to_string(i);
          broker.Publish(event);
        }
      });
    }
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return taken == kPublishers * kEach; }))
        << taken << " of " << kPublishers * kEach;
    done = true;
    cv.notify_all();
  }
  reader.join();
  for (const auto& [publisher, order] : seen) {
    SCOPED_TRACE(publisher);
    ASSERT_EQ(order.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(order[i], i);
  }
  sub.events->SetWakeup(nullptr);
  sub.unsubscribe();
}

GenerationNotificationEvent EncodedEvent(const std::string& id) {
  GenerationNotificationEvent event;
  event.id = id;
  return event;
}

std::atomic<int> encodings{0};
Result<std::string> CountedFrame(const GenerationNotificationEvent& event) {
  ++encodings;
  if (event.id == "bad") return Error("cannot encode");
  return "frame of " + event.id;
}
Result<std::string> OtherFrame(const GenerationNotificationEvent& event) {
  return "other frame of " + event.id;
}

TEST(NotificationBrokerConcurrencyTest, ADeliveryIsEncodedOnceForEveryStream) {
  struct Case {
    std::string id;
    std::string frame;  // empty: the encoding fails
  };
  const Case cases[] = {{"e1", "frame of e1"}, {"bad", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    encodings = 0;
    const NotificationDelivery delivery(EncodedEvent(c.id));
    std::vector<Result<std::shared_ptr<const std::string>>> got(8, Error("not asked"));
    {
      std::vector<std::jthread> streams;
      for (auto& slot : got) streams.emplace_back([&] { slot = delivery.Encoded(&CountedFrame); });
    }
    EXPECT_EQ(encodings.load(), 1);
    for (const auto& frame : got) {
      if (c.frame.empty()) {
        ASSERT_FALSE(frame.ok());
        EXPECT_EQ(frame.error().Message(), "cannot encode");
        continue;
      }
      PLUVO_ASSERT_OK(frame);
      EXPECT_EQ(**frame, c.frame);
      EXPECT_EQ(frame->get(), got.front()->get());
    }
    // Another encoder is never handed the first one's bytes.
    auto other = delivery.Encoded(&OtherFrame);
    PLUVO_ASSERT_OK(other);
    EXPECT_EQ(**other, "other frame of " + c.id);
  }
}

TEST(NotificationBrokerConcurrencyTest, StreamsTakingBatchesSeeEveryEventInOrderAndShareItsFrame) {
  constexpr int kStreams = 4;
  constexpr int kEvents = 100;  // all of them fit one queue
  static_assert(kEvents <= NotificationEventQueue::kCapacity);
  NotificationBroker broker;
  std::vector<NotificationSubscription> subs;
  for (int s = 0; s < kStreams; ++s) subs.push_back(broker.Subscribe());
  encodings = 0;
  std::vector<std::vector<std::shared_ptr<const std::string>>> frames(kStreams);
  {
    std::vector<std::jthread> streams;
    for (int s = 0; s < kStreams; ++s) {
      streams.emplace_back([&, s] {
        while (frames[s].size() < static_cast<size_t>(kEvents)) {
          auto batch = subs[s].events->ReceiveAll(Context::Background(),
                                                  std::chrono::steady_clock::time_point::max());
          ASSERT_TRUE(batch.ok());
          for (const auto& delivery : *batch) {
            auto frame = delivery->Encoded(&CountedFrame);
            ASSERT_TRUE(frame.ok());
            frames[s].push_back(*frame);
          }
        }
      });
    }
    for (int i = 0; i < kEvents; ++i) broker.Publish(EncodedEvent("e" + std::to_string(i)));
  }
  EXPECT_EQ(encodings.load(), kEvents);
  for (int s = 0; s < kStreams; ++s) {
    SCOPED_TRACE(s);
    ASSERT_EQ(frames[s].size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
      EXPECT_EQ(*frames[s][i], "frame of e" + std::to_string(i));
      EXPECT_EQ(frames[s][i].get(), frames[0][i].get());
    }
  }
}

}  // namespace
}  // namespace pluvo::service::generation::tasks
