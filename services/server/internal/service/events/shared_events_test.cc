#include "services/server/internal/service/events/shared_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/postgres/test_support.h"
#include "services/server/internal/service/events/test_support.h"

namespace pluvo::service::events {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::MemoryJournal;

// Two instances on one database: each broker journals into the shared journal, announces
// what it published, and receives the other's announcements.
class SharedEventsTest : public ::pluvo::repository::testing::PostgresRepositoryTest {
 protected:
  struct Instance {
    std::shared_ptr<AgentEventAnnouncer> announcer;
    std::unique_ptr<AgentEventBroker> broker;
    std::shared_ptr<AgentEventReceiver> receiver;
  };

  void SetUp() override {
    PostgresRepositoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PLUVO_ASSERT_OK(
        ::pluvo::repository::EnsurePostgresSchema(ctx_, *db_, cfg_, dir_.path() + "/backups"));
  }
  void TearDown() override {
    instances_.clear();
    PostgresRepositoryTest::TearDown();
  }

  Instance& Start(const std::string& name) {
    Instance& in = instances_.emplace_back();
    in.announcer = std::make_shared<AgentEventAnnouncer>(db_, name);
    in.broker = std::make_unique<AgentEventBroker>(
        [this](const AgentEvent& e) { return journal_.Append(e); }, nullptr, RealTime(),
        [a = in.announcer](const AgentEvent& e) { a->Announce(e); });
    auto params = sqldb::ParsePostgresConnString(pg_->url());
    EXPECT_TRUE(params.ok());
    auto receiver = AgentEventReceiver::Start(
        *params, db_, name,
        [this](const Context&, std::string_view, std::string_view session, int64_t after,
               int limit) {
          std::vector<AgentEvent> out;
          for (const AgentEvent& e : journal_.Appended()) {
            if (e.session_id == session && e.sequence > after &&
                static_cast<int>(out.size()) < limit) {
              out.push_back(e);
            }
          }
          return Result<std::vector<AgentEvent>>(out);
        },
        *in.broker);
    EXPECT_TRUE(receiver.ok());
    if (receiver.ok()) in.receiver = *receiver;
    return in;
  }

  // What a subscription got within the wait, once count events have come (or the wait ended).
  static std::vector<std::string> Read(AgentEventSubscription& sub, size_t count,
                                       std::chrono::milliseconds within = 10s) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (AgentEventPtr e = sub.Events().TryReceive()) {
        got.push_back(e->id + "#" + std::to_string(e->sequence));
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return got;
  }

  // Both instances' listeners are up, so nothing announced from now on is missed.
  bool Listening(Instance& a, Instance& b) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline &&
         !(a.receiver->Listening() && b.receiver->Listening());) {
      std::this_thread::sleep_for(10ms);
    }
    return a.receiver->Listening() && b.receiver->Listening();
  }

  MemoryJournal journal_;
  std::deque<Instance> instances_;  // stable references
};

// Every event journaled on one instance reaches the other's subscribers once, in order and
// with its journal sequence, however fast they come; the publishing instance's own
// subscribers get each event once too, and a stream's connection notice stays local.
TEST_F(SharedEventsTest, EventsOfOneInstanceReachTheOthersSubscribersOnceInOrder) {
  Instance& a = Start("instance-a");
  Instance& b = Start("instance-b");
  AgentEventSubscription on_a = a.broker->Subscribe();
  AgentEventSubscription on_b = b.broker->Subscribe();
  ASSERT_TRUE(Listening(a, b));

  std::vector<std::string> want;
  for (int i = 1; i <= 300; ++i) {
    a.broker->Publish(Event("agent.activity", "e" + std::to_string(i)));
    want.push_back("e" + std::to_string(i) + "#" + std::to_string(i));
  }
  a.broker->Publish(Event(std::string(agentcontracts::kTypeSessionConnected), "hello"));
  EXPECT_EQ(Read(on_b, want.size()), want);
  std::vector<std::string> local = Read(on_a, want.size() + 1);
  ASSERT_EQ(local.size(), want.size() + 1);
  EXPECT_EQ(local.back(), "hello#0");
  // Nothing more arrives: no echo of a's own events, and the connected notice stayed local.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(on_a.Events().TryReceive(), nullptr);
  EXPECT_EQ(on_b.Events().TryReceive(), nullptr);

  // And back the other way, on another session.
  b.broker->Publish(Event("agent.activity", "from-b", "s2"));
  EXPECT_EQ(Read(on_a, 1), std::vector<std::string>{"from-b#1"});
}

// A listener that lost its connection and made it again missed what was announced meanwhile:
// the streams of its instance end, for their clients to read that from the journal.
TEST_F(SharedEventsTest, StreamsOfAnInstanceWhoseListenerReconnectedEnd) {
  Instance& a = Start("instance-a");
  Instance& b = Start("instance-b");
  AgentEventSubscription on_b = b.broker->Subscribe();
  on_b.Events().EndWhenBehind();
  ASSERT_TRUE(Listening(a, b));
  a.broker->Publish(Event("agent.activity", "before"));
  EXPECT_EQ(Read(on_b, 1), std::vector<std::string>{"before#1"});
  EXPECT_FALSE(on_b.Events().Behind());

  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE datname = current_database() AND query LIKE 'LISTEN%' AND "
                            "pid <> pg_backend_pid()")
                      .error());
  EXPECT_TRUE(pluvo::testsupport::Eventually([&] { return on_b.Events().Behind(); }, 30s));
}

// An event no session journal keeps (a saved brief's, larger than a notification may carry)
// reaches the other instance's subscribers whole and once, in its place among the journaled
// events published around it; its row goes with the sweep.
TEST_F(SharedEventsTest, AnEventNoJournalKeepsReachesTheOthersOnceInItsPlace) {
  Instance& a = Start("instance-a");
  Instance& b = Start("instance-b");
  AgentEventSubscription on_a = a.broker->Subscribe();
  AgentEventSubscription on_b = b.broker->Subscribe();
  ASSERT_TRUE(Listening(a, b));

  AgentEvent brief = Event(std::string(agentcontracts::kTypeProjectBriefUpdated), "brief", "");
  brief.project_id = "p1";
  brief.run_id.clear();
  brief.project_brief = json::Raw(json::Marshal(
      std::map<std::string, std::string>{{"notes", std::string(20000, 'n')}, {"tone", "warm"}}));
  std::vector<std::string> want;
  for (int round = 0; round < 20; ++round) {
    for (int i = 1; i <= 3; ++i) {
      const int n = round * 3 + i;
      a.broker->Publish(Event("agent.activity", "e" + std::to_string(n)));
      want.push_back("e" + std::to_string(n) + "#" + std::to_string(n));
    }
    AgentEvent saved = brief;
    saved.id = "brief" + std::to_string(round);
    a.broker->Publish(saved);
    want.push_back(saved.id + "#0");
  }
  EXPECT_EQ(Read(on_b, want.size()), want);
  EXPECT_EQ(Read(on_a, want.size()), want);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(on_a.Events().TryReceive(), nullptr);
  EXPECT_EQ(on_b.Events().TryReceive(), nullptr);

  // It came whole, as published.
  b.broker->Publish(brief);
  AgentEventPtr got;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !got && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    got = on_a.Events().TryReceive();
  }
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->project_id, "p1");
  EXPECT_EQ(got->session_id, "");
  ASSERT_TRUE(got->project_brief.has_value());
  EXPECT_EQ(got->project_brief->text(), brief.project_brief->text());

  // The rows are only for the moment after their announcement.
  Result<int64_t> rows = db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM agent_event_relay");
  PLUVO_ASSERT_OK(rows);
  EXPECT_EQ(*rows, 21);
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "UPDATE agent_event_relay SET created_at = now() - interval '1 hour' "
                            "WHERE id IN (SELECT id FROM agent_event_relay LIMIT 20)"));
  PLUVO_ASSERT_OK(repository::agents::EventRelayRepository(db_).Sweep(ctx_, 600s));
  rows = db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM agent_event_relay");
  PLUVO_ASSERT_OK(rows);
  EXPECT_EQ(*rows, 1);
}

}  // namespace
}  // namespace pluvo::service::events
