#include "packages/sqldb/postgres_leadership.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/postgres_test_db.h"

namespace pluvo::sqldb {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& holds, std::chrono::milliseconds within = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + within;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (holds()) return true;
  }
  return holds();
}

// Of several instances exactly one leads, and it keeps the lead while it lives; when it goes
// (its connection closes) another takes over, and one whose connection the server ends
// wins it back on a new connection.
TEST(PostgresLeadershipTest, OneInstanceLeadsAtATimeAndTheLeadMovesOnWhenItGoes) {
  std::unique_ptr<testing::PostgresTestDatabase> pg;
  PLUVO_POSTGRES_TEST_SETUP(pg);
  auto params = ParsePostgresConnString(pg->url());
  PLUVO_ASSERT_OK(params);
  // Advisory locks are per database: parallel tests on the same server do not meet.
  const int64_t key = 7164083201721;
  auto first = PostgresLeadership::Start(*params, key, 100ms);
  auto second = PostgresLeadership::Start(*params, key, 100ms);
  PLUVO_ASSERT_OK(first);
  PLUVO_ASSERT_OK(second);
  ASSERT_TRUE(Eventually([&] { return (*first)->Leading() || (*second)->Leading(); }));
  std::this_thread::sleep_for(500ms);  // several more rounds of asking
  EXPECT_NE((*first)->Leading(), (*second)->Leading());

  std::unique_ptr<PostgresLeadership>& leader = (*first)->Leading() ? *first : *second;
  std::unique_ptr<PostgresLeadership>& other = (*first)->Leading() ? *second : *first;
  leader.reset();
  EXPECT_TRUE(Eventually([&] { return other->Leading(); }));

  auto db = testing::PostgresTestDatabase::Connect(pg->url());
  PLUVO_ASSERT_OK(db);
  PLUVO_ASSERT_OK(
      (*db)->Exec(Context::Background(),
                  "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE "
                  "locktype = 'advisory' AND granted AND objid = ? AND database = (SELECT oid "
                  "FROM pg_database WHERE datname = current_database())",
                  key & 0xffffffff));
  // It takes the lead again on a connection of its own, and the lock is held once.
  EXPECT_TRUE(Eventually([&] {
    auto held =
        (*db)->Get<int64_t>(Context::Background(),
                            "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' "
                            "AND granted AND objid = ? AND database = (SELECT oid FROM pg_database "
                            "WHERE datname = current_database())",
                            key & 0xffffffff);
    return other->Leading() && held.ok() && *held == 1;
  }));
  (*db)->Close().Ignore();
}

}  // namespace
}  // namespace pluvo::sqldb
