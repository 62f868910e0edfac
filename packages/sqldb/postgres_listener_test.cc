/*
 * Runs listeners against a PostgreSQL test database and checks delivery, reconnection and the
 * refusal of bad channel names. Callbacks on the listener threads fill an Inbox, and the test
 * thread waits on its condition variable for a count of connections or payloads. Tests that send
 * wait for the connection first, since PostgreSQL does not keep notifications for sessions that
 * listen later.
 */
#include "packages/sqldb/postgres_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/postgres_test_db.h"

namespace pluvo::sqldb {
namespace {

using namespace std::chrono_literals;

class PostgresListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    auto db = testing::PostgresTestDatabase::Connect(pg_->url());
    PLUVO_ASSERT_OK(db);
    db_ = *db;
  }
  void TearDown() override {
    // TearDown also runs when SetUp ended early, and db_ is still empty then.
    if (db_) db_->Close().Ignore();
  }

  // Written on a listener's thread and read by the test, so mu guards both the payloads and the
  // connection count.
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> payloads;
    int connections = 0;

    bool WaitFor(size_t count, std::chrono::milliseconds within) {
      std::unique_lock lock(mu);
      // The predicate is checked before the first wait, so payloads that came earlier count too;
      // the result is false when the time runs out.
      return cv.wait_for(lock, within, [&] { return payloads.size() >= count; });
    }
    bool WaitConnected(int count, std::chrono::milliseconds within) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, within, [&] { return connections >= count; });
    }
  };

  // Both callbacks hold a reference to inbox, so it has to outlive the listener; the tests declare
  // it first, and locals are destroyed in reverse order.
  Result<std::unique_ptr<PostgresListener>> Listen(Inbox& inbox, std::string channel) {
    PLUVO_ASSIGN_OR_RETURN(PostgresConnParams params, ParsePostgresConnString(pg_->url()));
    return PostgresListener::Start(std::move(params), {.channel = std::move(channel),
                                                       .on_notify =
                                                           [&inbox](std::string_view p) {
                                                             std::lock_guard lock(inbox.mu);
                                                             // Stores a copy, because the view points at a string
                                                             // that lives only for the callback.
                                                             inbox.payloads.emplace_back(p);
                                                             inbox.cv.notify_all();
                                                           },
                                                       .on_connected =
                                                           [&inbox] {
                                                             std::lock_guard lock(inbox.mu);
                                                             ++inbox.connections;
                                                             inbox.cv.notify_all();
                                                           },
                                                       .retry = 100ms});
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<testing::PostgresTestDatabase> pg_;
  std::shared_ptr<DB> db_;
};

// Payloads sent through the pool reach every listener of the channel, in order, and nothing
// of another channel does; a payload is a bound value, so quotes in it are only text.
TEST_F(PostgresListenerTest, DeliversEveryPayloadOfItsChannelInOrder) {
  Inbox a, b;
  auto one = Listen(a, "pluvo_test_events");
  auto two = Listen(b, "pluvo_test_events");
  PLUVO_ASSERT_OK(one);
  PLUVO_ASSERT_OK(two);
  ASSERT_TRUE(a.WaitConnected(1, 10s));
  ASSERT_TRUE(b.WaitConnected(1, 10s));
  // Sent before the expected payloads, so if it leaked through it would stand first and break the
  // comparisons below.
  PLUVO_ASSERT_OK(NotifyPostgres(ctx_, *db_, "pluvo_other_channel", "not for you"));
  const std::vector<std::string> sent = {"s1:1", "s1:2", "it's \"quoted\"; DROP TABLE x"};
  for (const std::string& p : sent)
    PLUVO_ASSERT_OK(NotifyPostgres(ctx_, *db_, "pluvo_test_events", p));
  ASSERT_TRUE(a.WaitFor(sent.size(), 10s));
  ASSERT_TRUE(b.WaitFor(sent.size(), 10s));
  // Declared after the listeners, so these locks are released before the listeners join; a
  // callback still waiting for mu could otherwise block the join.
  std::lock_guard la(a.mu), lb(b.mu);
  EXPECT_EQ(a.payloads, sent);
  EXPECT_EQ(b.payloads, sent);
}

// A listener whose connection the server ends connects again and says so, and hears what is
// sent afterwards.
TEST_F(PostgresListenerTest, ConnectsAgainAfterTheServerEndsItsConnection) {
  Inbox inbox;
  auto listener = Listen(inbox, "pluvo_test_events");
  PLUVO_ASSERT_OK(listener);
  ASSERT_TRUE(inbox.WaitConnected(1, 10s));
  // The listener runs no statement after LISTEN, so the server still shows that text as its query.
  // It must match what Loop builds, and the pid condition spares the session that runs this
  // search.
  auto ended =
      db_->Exec(ctx_,
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                "WHERE query = 'LISTEN pluvo_test_events' AND datname = current_database() "
                "AND pid <> pg_backend_pid()");
  PLUVO_ASSERT_OK(ended);
  // A count of 2 needs a second successful LISTEN, so the payload sent next has a listener again.
  ASSERT_TRUE(inbox.WaitConnected(2, 10s));
  PLUVO_ASSERT_OK(NotifyPostgres(ctx_, *db_, "pluvo_test_events", "after"));
  ASSERT_TRUE(inbox.WaitFor(1, 10s));
  std::lock_guard lock(inbox.mu);
  EXPECT_EQ(inbox.payloads.back(), "after");
}

// The names are empty, uppercase, led by a digit, or hold a semicolon or a space. Both calls
// refuse them before a thread starts or a statement runs.
TEST_F(PostgresListenerTest, RefusesAChannelThatIsNotAPlainName) {
  for (const char* channel : {"", "Upper", "9lives", "a;b", "a b"}) {
    SCOPED_TRACE(channel);
    Inbox inbox;
    EXPECT_FALSE(Listen(inbox, channel).ok());
    EXPECT_FALSE(NotifyPostgres(ctx_, *db_, channel, "x").ok());
  }
}

}  // namespace
}  // namespace pluvo::sqldb
