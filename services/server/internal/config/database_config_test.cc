/*
 * Checks the normalization of database settings with two tables, one of accepted inputs and one of
 * refused inputs. Accepted cases compare each field of the result with a full expected
 * configuration. Refused cases compare the whole error message, which fixes both the wording and
 * which check answers first.
 */
#include "services/server/internal/config/database_config.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::config {
namespace {

// The expected side spells out the defaults as numbers, so changing a default constant makes these
// cases fail until they are updated too.
TEST(NormalizeDatabaseConfigTest, AcceptedConfigurations) {
  struct Case {
    const char* name;
    DatabaseConfig in;
    DatabaseConfig want;
  };
  // Zero means unset for PostgreSQL but is left alone for SQLite. The last case sits on two limits
  // at once: idle equal to open (8 and 8) and the largest accepted lifetime.
  const Case cases[] = {
      {"postgres with blanks and case",
       {.driver = " PostgreS ", .dsn = "postgres://h/db"},
       {.driver = "postgres",
        .dsn = "postgres://h/db",
        .max_open_conns = 16,
        .max_idle_conns = 4,
        .conn_max_lifetime_seconds = 300}},
      {"empty is sqlite with pool untouched", {}, {.driver = "sqlite"}},
      {"sqlite keeps its pool values",
       {.driver = "SQLITE", .max_open_conns = 3},
       {.driver = "sqlite", .max_open_conns = 3}},
      {"dsn kept untrimmed",
       {.driver = "postgres", .dsn = " host=h dbname=d "},
       {.driver = "postgres",
        .dsn = " host=h dbname=d ",
        .max_open_conns = 16,
        .max_idle_conns = 4,
        .conn_max_lifetime_seconds = 300}},
      {"explicit pool",
       {.driver = "postgres",
        .dsn = "x",
        .max_open_conns = 8,
        .max_idle_conns = 8,
        .conn_max_lifetime_seconds = 9223372036},
       {.driver = "postgres",
        .dsn = "x",
        .max_open_conns = 8,
        .max_idle_conns = 8,
        .conn_max_lifetime_seconds = 9223372036}},
  };
  // The case name goes into each failure message, since the loop hides which row was running.
  for (const Case& c : cases) {
    auto got = NormalizeDatabaseConfig(c.in);
    PLUVO_ASSERT_OK(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->driver, c.want.driver) << c.name;
    EXPECT_EQ(got->dsn, c.want.dsn) << c.name;
    EXPECT_EQ(got->max_open_conns, c.want.max_open_conns) << c.name;
    EXPECT_EQ(got->max_idle_conns, c.want.max_idle_conns) << c.name;
    EXPECT_EQ(got->conn_max_lifetime_seconds, c.want.conn_max_lifetime_seconds) << c.name;
  }
}

// Each input is refused by the check whose message it names, so reordering the checks can change
// the answer for inputs with more than one fault.
TEST(NormalizeDatabaseConfigTest, RefusedConfigurationsInCheckOrder) {
  const std::string kSecretDSN = "postgres://user:hunter2@db/app";
  struct Case {
    const char* name;
    DatabaseConfig in;
    const char* want;
  };
  // Rows without a driver run as SQLite. The last two rows clash only through a default: open 2
  // against the default idle 4, and idle 20 against the default open 16.
  const Case cases[] = {
      {"driver first, even with bad pool",
       {.driver = "mysql", .max_open_conns = -1},
       "database driver must be sqlite or postgres"},
      {"negative idle", {.max_idle_conns = -1}, "database pool limits must be nonnegative"},
      {"negative lifetime",
       {.driver = "postgres", .dsn = "x", .conn_max_lifetime_seconds = -5},
       "database pool limits must be nonnegative"},
      {"lifetime too large",
       {.conn_max_lifetime_seconds = 9223372037},
       "database connection lifetime is too large"},
      {"sqlite with blank dsn",
       {.driver = "sqlite", .dsn = " "},
       "PostgreSQL DSN requires database driver postgres"},
      {"sqlite with secret dsn",
       {.dsn = kSecretDSN},
       "PostgreSQL DSN requires database driver postgres"},
      {"postgres without dsn",
       {.driver = "postgres", .dsn = "  "},
       "QUORVEL_POSTGRES_DSN is required for postgres"},
      {"idle default above open",
       {.driver = "postgres", .dsn = kSecretDSN, .max_open_conns = 2},
       "database idle connections exceed open connection limit"},
      {"idle above open default",
       {.driver = "postgres", .dsn = "x", .max_idle_conns = 20},
       "database idle connections exceed open connection limit"},
  };
  for (const Case& c : cases) {
    auto got = NormalizeDatabaseConfig(c.in);
    ASSERT_FALSE(got.ok()) << c.name;
    // Exact equality also shows that the message carries no part of the DSN.
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pluvo::config
