#include "services/server/internal/repository/postgres/open.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/held_port.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository {
namespace {

using namespace std::chrono_literals;

config::DatabaseConfig PostgresConfig(std::string dsn) {
  return config::DatabaseConfig{.driver = "postgres", .dsn = std::move(dsn)};
}

class PostgresOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { PLUVO_POSTGRES_TEST_SETUP(pg_); }

  std::shared_ptr<sqldb::DB> Open(const std::string& dsn) {
    auto db = OpenPostgres(ctx_, PostgresConfig(dsn));
    PLUVO_EXPECT_OK(db);
    return db.ok() ? *db : nullptr;
  }

  Context ctx_;
  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
};

TEST_F(PostgresOpenTest, SessionSettingsWinOverTheConnectionString) {
  // The URL asks for another search path and isolation; the session settings replace them.
  std::string dsn = pg_->url() +
                    "&options=-csearch_path%3Dpublic%20-cdefault_transaction_isolation%3D"
                    "read%5C%20committed%20-ctimezone%3DEurope%2FBerlin";
  auto db = Open(dsn);
  ASSERT_TRUE(db);
  struct Case {
    const char* setting;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"search_path", "quorvel_pluvo,pg_catalog"},
                                         {"timezone", "UTC"},
                                         {"standard_conforming_strings", "on"},
                                         {"default_transaction_isolation", "serializable"}}) {
    auto got = db->Get<std::string>(ctx_, std::string("SHOW ") + c.setting);
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(*got, c.want) << c.setting;
  }
  // A unit that may write runs at it (a read alone reads a snapshot).
  std::string isolation;
  PLUVO_ASSERT_OK(db->Transaction(ctx_, [&](sqldb::Handle& tx) -> pluvo::Error {
    PLUVO_ASSIGN_OR_RETURN(
        isolation, tx.Get<std::string>(ctx_, "SELECT current_setting('transaction_isolation')"));
    return pluvo::Error();
  }));
  EXPECT_EQ(isolation, "serializable");

  // Unqualified names resolve in the application schema.
  PLUVO_ASSERT_OK(db->Exec(ctx_, "CREATE SCHEMA quorvel_pluvo").error());
  PLUVO_ASSERT_OK(
      db->Exec(ctx_, "CREATE TABLE flags (id bigint, flag bigint, at timestamptz(6))").error());
  auto schema = db->Get<std::string>(
      ctx_, "SELECT table_schema FROM information_schema.tables WHERE table_name = 'flags'");
  PLUVO_ASSERT_OK(schema);
  EXPECT_EQ(*schema, kPostgresSchema);
  PLUVO_EXPECT_OK(db->Close());
}

TEST_F(PostgresOpenTest, BooleansBindAsIntegersAndTheClockHasMicroseconds) {
  auto db = Open(pg_->url());
  ASSERT_TRUE(db);
  PLUVO_ASSERT_OK(db->Exec(ctx_, "CREATE SCHEMA quorvel_pluvo").error());
  PLUVO_ASSERT_OK(
      db->Exec(ctx_, "CREATE TABLE flags (id bigint, flag bigint, at timestamptz(6))").error());
  bool yes = true;
  const bool* nothing = nullptr;
  PLUVO_ASSERT_OK(db->Exec(ctx_, "INSERT INTO flags VALUES (1, ?, ?), (2, ?, NULL), (3, ?, NULL)",
                           true, db->Now(), &yes, nothing)
                      .error());
  PLUVO_ASSERT_OK(db->Exec(ctx_, "INSERT INTO flags VALUES (4, ?, NULL)", false).error());
  auto flags = db->Select<std::optional<int64_t>>(ctx_, "SELECT flag FROM flags ORDER BY id");
  PLUVO_ASSERT_OK(flags);
  EXPECT_EQ(*flags, (std::vector<std::optional<int64_t>>{1, 1, std::nullopt, 0}));

  Time now = db->Now();
  EXPECT_EQ(now.UnixNano() % 1000, 0);
  auto stored = db->Get<Time>(ctx_, "SELECT at FROM flags WHERE id = 1");
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->UnixNano() % 1000, 0);

  // A time from elsewhere keeps its microseconds and is never rounded up past the instant.
  const Time given = Time::FromUnixNano(1'700'000'000'123'456'999);
  PLUVO_ASSERT_OK(db->Exec(ctx_, "INSERT INTO flags VALUES (5, NULL, ?)", given).error());
  EXPECT_THAT(db->Get<Time>(ctx_, "SELECT at FROM flags WHERE id = 5"),
              testsupport::IsOkAndHolds(Time::FromUnixNano(1'700'000'000'123'456'000)));
  PLUVO_EXPECT_OK(db->Close());
}

TEST_F(PostgresOpenTest, PoolLimitsComeFromTheConfiguration) {
  config::DatabaseConfig cfg = PostgresConfig(pg_->url());
  cfg.max_open_conns = 3;
  cfg.max_idle_conns = 2;
  auto db = OpenPostgres(ctx_, cfg);
  PLUVO_ASSERT_OK(db);
  EXPECT_EQ((*db)->Stats().max_open, 3);
  EXPECT_EQ((*db)->Stats().max_idle, 2);
  PLUVO_EXPECT_OK((*db)->Close());

  auto defaults = OpenPostgres(ctx_, PostgresConfig(pg_->url()));
  PLUVO_ASSERT_OK(defaults);
  EXPECT_EQ((*defaults)->Stats().max_open, 16);
  EXPECT_EQ((*defaults)->Stats().max_idle, 4);
  PLUVO_EXPECT_OK((*defaults)->Close());
}

// Two serializable transactions that each read what the other writes: one loses with
// SQLSTATE 40001, which the transaction function retries.
TEST_F(PostgresOpenTest, SerializationFailuresAreRetryable) {
  auto a = Open(pg_->url());
  auto b = Open(pg_->url());
  ASSERT_TRUE(a && b);
  PLUVO_ASSERT_OK(a->Exec(ctx_, "CREATE SCHEMA quorvel_pluvo").error());
  PLUVO_ASSERT_OK(
      a->Exec(ctx_, "CREATE TABLE duty (name text PRIMARY KEY, on_call bigint NOT NULL)").error());
  PLUVO_ASSERT_OK(a->Exec(ctx_, "INSERT INTO duty VALUES ('ann', 1), ('bob', 1)").error());

  // The default isolation of every transaction is serializable: no option asked for it.
  Error inner;
  Error outer = a->Transaction(ctx_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(tx.Get<int64_t>(ctx_, "SELECT SUM(on_call) FROM duty").error());
    inner = b->Transaction(ctx_, [&](sqldb::Handle& other) -> Error {
      PLUVO_TRY(other.Get<int64_t>(ctx_, "SELECT SUM(on_call) FROM duty").error());
      return other.Exec(ctx_, "UPDATE duty SET on_call = 0 WHERE name = 'bob'").error();
    });
    return tx.Exec(ctx_, "UPDATE duty SET on_call = 0 WHERE name = 'ann'").error();
  });
  PLUVO_EXPECT_OK(inner);
  ASSERT_TRUE(outer);
  EXPECT_EQ(sqldb::SQLState(outer), "40001") << outer.Message();
  EXPECT_TRUE(IsRetryableTransactionError(Errorf("saving duty: %w", outer)));

  // Through the transaction function the same conflict resolves: every increment lands.
  PLUVO_ASSERT_OK(a->Exec(ctx_, "UPDATE duty SET on_call = 0").error());
  std::atomic<int> attempts{0};
  auto increment = [&](sqldb::DB& db) {
    return Transaction(ctx_, db, [&](sqldb::Handle& tx) -> Error {
      ++attempts;
      PLUVO_ASSIGN_OR_RETURN(int64_t sum, tx.Get<int64_t>(ctx_, "SELECT SUM(on_call) FROM duty"));
      std::this_thread::sleep_for(20ms);  // both read before either writes
      return tx.Exec(ctx_, "UPDATE duty SET on_call = ? WHERE name = 'ann'", sum + 1).error();
    });
  };
  Error ea, eb;
  {
    std::jthread ta([&] { ea = increment(*a); });
    std::jthread tb([&] { eb = increment(*b); });
  }
  PLUVO_EXPECT_OK(ea);
  PLUVO_EXPECT_OK(eb);
  EXPECT_GT(attempts.load(), 2);
  auto sum = a->Get<int64_t>(ctx_, "SELECT SUM(on_call) FROM duty");
  PLUVO_ASSERT_OK(sum);
  EXPECT_EQ(*sum, 2);
  PLUVO_EXPECT_OK(a->Close());
  PLUVO_EXPECT_OK(b->Close());
}

TEST(PostgresOpenFailureTest, MessagesNeverCarryTheConnectionString) {
  struct Case {
    const char* name;
    config::DatabaseConfig cfg;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"sqlite driver with a DSN",
       {.driver = "sqlite", .dsn = "postgres://u:s3cret@h/db"},
       "PostgreSQL DSN requires database driver postgres"},
      {"malformed key=value", PostgresConfig("host=h password=s3cret bogus_key=1"),
       "invalid PostgreSQL connection configuration"},
      {"malformed URL", PostgresConfig("postgres://u:s3cret@h/db?nonsense=s3cret"),
       "invalid PostgreSQL connection configuration"},
      {"nothing listens", PostgresConfig("postgres://u:s3cret@127.0.0.1:1/db?sslmode=disable"),
       "cannot connect to PostgreSQL; check connection settings and server availability"},
  };
  for (const Case& c : cases) {
    auto db = OpenPostgres(Context(), c.cfg);
    ASSERT_FALSE(db.ok()) << c.name;
    EXPECT_EQ(db.error().Message(), c.want) << c.name;
  }
}

// A refusal of the server itself names whom it refused and where, never the password or the
// server's own reply; an address nobody answers may pass and says only that.
TEST(PostgresOpenFailureTest, RefusalsNameTheRoleServerAndDatabase) {
  auto server = sqldb::testing::PostgresTestDatabase::ServerURL();
  if (!server) GTEST_SKIP() << "no PostgreSQL test server";
  auto url = ParseURL(*server);
  PLUVO_ASSERT_OK(url);
  const std::string role = url->user->username;
  const std::string host = url->host;

  URL wrong_password = *url;
  wrong_password.user->password = "wrong-s3cret";
  URL no_database = *url;
  no_database.path = "/no_such_database";
  no_database.raw_path.clear();
  struct Case {
    const char* name;
    URL url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"wrong password", wrong_password,
       "PostgreSQL at " + host + " refused the login of role \"" + role +
           "\"; check PGPASSWORD and the user in QUORVEL_POSTGRES_DSN"},
      {"missing database", no_database,
       "PostgreSQL at " + host +
           " has no database \"no_such_database\"; check QUORVEL_POSTGRES_DSN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = OpenPostgres(Context(), PostgresConfig(c.url.String()));
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().Message(), c.want);
    EXPECT_TRUE(Is(db.error(), kErrPostgresRefused));
    EXPECT_FALSE(Is(db.error(), kErrPostgresUnreachable));
  }

  auto refused = OpenPostgres(Context(), PostgresConfig("postgres://u:s3cret@127.0.0.1:1/db"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), kErrPostgresUnreachable));
}

// A server that accepts connections and never answers: only the time-outs end the wait. The
// connection string asks for ten minutes, which the open's own 5 s time-out replaces.
TEST(PostgresOpenFailureTest, SilentServerFailsWithinTheConnectTimeout) {
  testsupport::HeldPort silent;
  ASSERT_NE(silent.port(), 0);
  std::string dsn = "host=127.0.0.1 port=" + std::to_string(silent.port()) +
                    " user=u password=s3cret dbname=d sslmode=disable connect_timeout=600";
  auto start = Clock::now();
  auto db = OpenPostgres(Context(), PostgresConfig(dsn));
  auto took = Clock::now() - start;
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Message(),
            "cannot connect to PostgreSQL; check connection settings and server availability");
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace pluvo::repository
