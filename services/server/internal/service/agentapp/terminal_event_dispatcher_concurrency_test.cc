// The terminal-event dispatcher's worker thread against Publish on other threads, Close
// and the passes it drains, over the real state store and chat journal.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/agentapp/terminal_event_dispatcher_test_support.h"

namespace pluvo::service::agentapp {
namespace {

class TerminalEventDispatcherWorkerTest : public testing::TerminalEventDispatcherFixture {};

// Publish on the runs' threads races the worker for the same rows: the conditional claim
// settles who delivers, so each event is journaled and fanned out exactly once.
TEST_P(TerminalEventDispatcherWorkerTest, PublishersAndTheWorkerDeliverEachRowOnce) {
  constexpr int kRuns = 40;
  constexpr int kPublishers = 4;
  for (int i = 0; i < kRuns; ++i) {
    Finished("s" + std::to_string(i), "r" + std::to_string(i), pluvo::agent::kRunSucceeded);
  }
  auto dispatcher = Dispatcher();
  ASSERT_TRUE(dispatcher);
  std::latch go(kPublishers + 1);
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      go.arrive_and_wait();
      for (int i = 0; i < kRuns; ++i) {
        // Each publisher walks the runs from another place, so that they meet.
        const std::string run = "r" + std::to_string((i + p * kRuns / kPublishers) % kRuns);
        PLUVO_EXPECT_OK(dispatcher->Publish(Terminal(run))) << run;
      }
    });
  }
  go.arrive_and_wait();
  PLUVO_ASSERT_OK(dispatcher->Start(ctx_));
  for (std::thread& t : publishers) t.join();
  EXPECT_TRUE(testsupport::Eventually([&] { return FannedOut().size() >= kRuns; }));
  PLUVO_ASSERT_OK(dispatcher->Close(ctx_));

  std::map<std::string, int> fanned;
  for (const agentcontracts::AgentEvent& e : FannedOut()) ++fanned[e.run_id];
  ASSERT_EQ(fanned.size(), static_cast<size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) {
    const std::string run = "r" + std::to_string(i);
    EXPECT_EQ(fanned[run], 1) << run;
    EXPECT_EQ(Journal("s" + std::to_string(i)).size(), 1u) << run;
    EXPECT_EQ(Row(run).terminal_event_status, "published") << run;
  }
}

TEST_P(TerminalEventDispatcherWorkerTest,
       TheWorkerDeliversEverythingDueInPassesWithoutWaitingForTicks) {
  for (int i = 0; i < 250; ++i) {
    Finished("s" + std::to_string(i), "r" + std::to_string(i), pluvo::agent::kRunSucceeded);
  }
  auto d = TerminalEventDispatcher::Create(
      {.store = store_,
       .append_once =
           [this](agentcontracts::AgentEvent e) {
             return chat_->AppendAgentEventOnce(ctx_, std::move(e));
           },
       .publish_persisted =
           [this](agentcontracts::AgentEvent e) {
             std::lock_guard lock(mu_);
             fanned_out_.push_back(std::move(e));
             return Error();
           },
       // A tick far away: only the self-signal between passes can finish in time.
       .poll_interval = std::chrono::hours(1)});
  PLUVO_ASSERT_OK(d);
  PLUVO_ASSERT_OK((*d)->Start(ctx_));
  EXPECT_TRUE(testsupport::Eventually([&] { return FannedOut().size() == 250; }));
  PLUVO_ASSERT_OK((*d)->Close(ctx_));
  PLUVO_ASSERT_OK((*d)->Close(ctx_));
}

TEST_P(TerminalEventDispatcherWorkerTest, CloseWithAnEndedContextDoesNotWaitForABusyWorker) {
  Finished("s1", "r1", pluvo::agent::kRunSucceeded);
  std::latch entered(1), release(1);
  auto d = TerminalEventDispatcher::Create(
      {.store = store_,
       .append_once = [&](agentcontracts::AgentEvent e)
           -> Result<std::pair<agentcontracts::AgentEvent, bool>> {
         entered.count_down();
         release.wait();
         return chat_->AppendAgentEventOnce(ctx_, std::move(e));
       },
       .publish_persisted = [](agentcontracts::AgentEvent) { return Error(); }});
  PLUVO_ASSERT_OK(d);
  PLUVO_ASSERT_OK((*d)->Start(ctx_));
  entered.wait();
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_EQ((*d)->Close(ended).Message(), "context canceled");
  release.count_down();
  PLUVO_ASSERT_OK((*d)->Close(ctx_));
  EXPECT_EQ(Journal("s1").size(), 1u) << "the delivery under way finished";
}

INSTANTIATE_TEST_SUITE_P(Engines, TerminalEventDispatcherWorkerTest,
                         repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::agentapp
