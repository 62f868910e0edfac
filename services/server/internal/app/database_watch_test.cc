#include "services/server/internal/app/database_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/testing/refusing_port.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/internal/repository/errors.h"

namespace pluvo::app {
namespace {

std::shared_ptr<sqldb::DB> Pool(const std::string& url) {
  Result<std::shared_ptr<sqldb::DB>> db = sqldb::testing::PostgresTestDatabase::Connect(url);
  EXPECT_TRUE(db.ok());
  return db.ok() ? *db : nullptr;
}

// A server nobody answers for is an outage with the public text; one that answers is none;
// and a closed pool, which says nothing of the server, leaves the state as it was.
TEST(DatabaseWatchTest, AnOutageIsAServerOutOfReachAndEndsWhenItAnswers) {
  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg;
  PLUVO_POSTGRES_TEST_SETUP(pg);
  const Context ctx = Context::Background();

  testsupport::RefusingPort nobody;
  DatabaseWatch away(
      Pool("postgres://u:p@127.0.0.1:" + std::to_string(nobody.port()) + "/d?sslmode=disable"), {});
  away.Probe(ctx);
  Error outage = away.Outage();
  ASSERT_TRUE(outage);
  EXPECT_EQ(repository::PublicMessage(outage), "database unavailable");
  EXPECT_TRUE(repository::IsDatabaseUnavailable(outage));

  std::shared_ptr<sqldb::DB> pool = Pool(pg->url());
  std::shared_ptr<sqldb::DB> served = Pool(pg->url());
  PLUVO_ASSERT_OK(served->Ping(ctx));
  ASSERT_EQ(served->Stats().idle, 1);
  DatabaseWatch here(pool, {served});
  here.Probe(ctx);
  PLUVO_EXPECT_OK(here.Outage());
  // Nothing ended, so the served pool keeps its connections.
  EXPECT_EQ(served->Stats().idle, 1);

  PLUVO_ASSERT_OK(pool->Close());
  here.Probe(ctx);
  PLUVO_EXPECT_OK(here.Outage()) << "a closed pool is no outage of the server";
  PLUVO_EXPECT_OK(served->Close());
}

// What a request met begins an outage at once when it is the database out of reach, and the
// next probe that reaches the server ends it; any other failure says nothing of the server.
TEST(DatabaseWatchTest, ARequestThatMetTheDatabaseAwayBeginsTheOutageAtOnce) {
  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg;
  PLUVO_POSTGRES_TEST_SETUP(pg);
  const Context ctx = Context::Background();
  DatabaseWatch watch(Pool(pg->url()), {});
  watch.Report(Errorf("creating project: duplicate key"));
  PLUVO_EXPECT_OK(watch.Outage());

  testsupport::RefusingPort nobody;
  std::shared_ptr<sqldb::DB> away =
      Pool("postgres://u:p@127.0.0.1:" + std::to_string(nobody.port()) + "/d?sslmode=disable");
  const Error refused = away->Ping(ctx);
  ASSERT_TRUE(refused);
  watch.Report(Errorf("listing projects: %w", refused));
  const Error outage = watch.Outage();
  ASSERT_TRUE(outage);
  EXPECT_EQ(repository::PublicMessage(outage), "database unavailable");

  watch.Probe(ctx);
  PLUVO_EXPECT_OK(watch.Outage()) << "the server answers: the outage is over";
  PLUVO_EXPECT_OK(watch.ProbePool()->Close());
  PLUVO_EXPECT_OK(away->Close());
}

}  // namespace
}  // namespace pluvo::app
