/*
 * Puts one broker under load from eight threads: three readers, four publishers, and one that
 * subscribes and cancels in a loop. The phases end in a fixed order: publishers finish, churn
 * stops, the queues drain, and the readers are cancelled and joined. Only then are the readers'
 * records compared, so these need no lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "services/server/internal/service/events/broker.h"
#include "services/server/internal/service/events/test_support.h"

namespace pluvo::service::events {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::Event;
using testing::MemoryJournal;

// Publishers, readers and subscription churn at once: every reader sees each publisher's
// events in publish order (gaps only from drops), the journal numbers every event once,
// and a cancelled queue never grows.
TEST(BrokerConcurrencyTest, PublishersReadersAndChurn) {
  CapturedLog log;
  MemoryJournal journal;
  AgentEventBroker broker([&](const AgentEvent& e) { return journal.Append(e); });
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 1500;
  constexpr int kReaders = 3;

  std::vector<AgentEventSubscription> subs;
  for (int r = 0; r < kReaders; ++r) subs.push_back(broker.Subscribe());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Each reader writes only its own element, and the vectors are not resized while the threads
  // run.
  std::vector<std::map<int, std::vector<int>>> seen(kReaders);  // publisher -> indices
  std::vector<std::set<int64_t>> sequences(kReaders);
  std::vector<std::jthread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r, ctx = ctx] {
      while (true) {
        Result<AgentEventPtr> e = subs[r].Events().Receive(ctx);
        if (!e.ok()) return;
        // An item_id of "2:137" gives publisher 2 and index 137. This relies on one-digit
        // publisher numbers, so kPublishers may not exceed 10.
        int publisher = (*e)->item_id[0] - '0';
        seen[r][publisher].push_back(std::stoi((*e)->item_id.substr(2)));
        EXPECT_TRUE(sequences[r].insert((*e)->sequence).second) << "sequence repeated";
      }
    });
  }

  std::atomic<bool> stop_churn{false};
  std::atomic<int> grown_after_cancel{0};
  std::jthread churn([&] {
    while (!stop_churn) {
      AgentEventSubscription s = broker.Subscribe();
      std::this_thread::sleep_for(100us);
      s.Cancel();
      size_t size = s.Events().Size();
      std::this_thread::sleep_for(100us);
      // Nobody reads this queue, so its size can change only if a publisher adds to it after
      // Cancel.
      if (s.Events().Size() != size) ++grown_after_cancel;
    }
  });

  {
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&, p] {
        for (int i = 0; i < kPerPublisher; ++i) {
          // Mixes in 30 guaranteed events per publisher, so full queues may evict as well as drop.
          AgentEvent e = Event(i % 50 == 0 ? "agent.ui" : "agent.activity");
          e.item_id = std::to_string(p) + ":" + std::to_string(i);
          broker.Publish(std::move(e));
        }
      });
    }
  }
  stop_churn = true;
  churn.join();
  // Let the readers drain what is queued, then stop them.
  for (int r = 0; r < kReaders; ++r) {
    PLUVO_EXPECT_EVENTUALLY(subs[r].Events().Size() == 0);
  }
  cancel();
  // Joins the readers: an empty queue does not yet mean its last event has been recorded.
  readers.clear();

  EXPECT_EQ(grown_after_cancel.load(), 0);
  EXPECT_EQ(journal.Appended().size(), static_cast<size_t>(kPublishers * kPerPublisher));
  for (int r = 0; r < kReaders; ++r) {
    for (const auto& [publisher, indices] : seen[r]) {
      for (size_t i = 1; i < indices.size(); ++i) {
        // Strictly rising indices rule out both reordering and repeats, while leaving gaps
        // allowed.
        ASSERT_LT(indices[i - 1], indices[i]) << "reader " << r << " publisher " << publisher;
      }
    }
  }
}

}  // namespace
}  // namespace pluvo::service::events
