#include "services/server/internal/service/events/shared_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/internal/service/events/test_support.h"

namespace pluvo::service::events {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::MemoryJournal;

// Two instances on one database: each broker journals into the shared journal, announces
// what it journaled, and receives the other's announcements.
class SharedEventsTest : public ::testing::Test {
 protected:
  struct Instance {
    std::shared_ptr<AgentEventAnnouncer> announcer;
    std::unique_ptr<AgentEventBroker> broker;
    std::shared_ptr<AgentEventReceiver> receiver;
  };

  void SetUp() override {
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    auto db = sqldb::testing::PostgresTestDatabase::Connect(pg_->url());
    PLUVO_ASSERT_OK(db);
    db_ = *db;
  }
  void TearDown() override {
    instances_.clear();
    if (db_) db_->Close().Ignore();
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
        *params, name,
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

  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
  std::shared_ptr<sqldb::DB> db_;
  MemoryJournal journal_;
  std::deque<Instance> instances_;  // stable references
};

// Every event journaled on one instance reaches the other's subscribers once, in order and
// with its journal sequence, however fast they come; the publishing instance's own
// subscribers get each event once too, and an event never journaled stays local.
TEST_F(SharedEventsTest, EventsOfOneInstanceReachTheOthersSubscribersOnceInOrder) {
  Instance& a = Start("instance-a");
  Instance& b = Start("instance-b");
  AgentEventSubscription on_a = a.broker->Subscribe();
  AgentEventSubscription on_b = b.broker->Subscribe();
  // Both listeners are up before anything is announced.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline &&
       !(a.receiver->Listening() && b.receiver->Listening());) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(a.receiver->Listening() && b.receiver->Listening());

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

}  // namespace
}  // namespace pluvo::service::events
