#include "services/server/cmd/pluvo-server/operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/platform/filelock/filelock.h"
#include "services/server/internal/repository/upgrade/upgrade_test_support.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::cmd {
namespace {

constexpr char kNoPassword[] = "passwords must be supplied through Vesk environment variables";
constexpr char kBadEndpoint[] = "postgres-endpoint must be a PostgreSQL URL without credentials";
constexpr char kBadName[] =
    "postgres-database requires postgres and a lowercase database name of at most 63 characters";

TEST(PostgresFlagsTest, EndpointAndDatabaseAdjustTheRecord) {
  struct Case {
    std::string driver, dsn, endpoint, database;
    std::string want_error, want_driver, want_dsn;
  };
  const std::string name63 = "a" + std::string(62, 'b');
  const Case cases[] = {
      {"sqlite", "", "postgres://pluvo@db.local:5432/app", "", "", "postgres",
       "postgres://pluvo@db.local:5432/app"},
      {"sqlite", "", "POSTGRESQL://db.local/app", "", "", "postgres", "POSTGRESQL://db.local/app"},
      {"sqlite", "", "postgres://pluvo:secret@db.local/app", "", kNoPassword, "", ""},
      {"sqlite", "", "postgres://pluvo:@db.local/app", "", kNoPassword, "", ""},
      {"sqlite", "", "postgres://db.local/app?sslpassword=", "", kNoPassword, "", ""},
      {"sqlite", "", "postgres://db.local/app?sslmode=require&password=x", "", kNoPassword, "", ""},
      // A password whose value would not decode, or holds a ";", is a password all the same.
      {"sqlite", "", "postgres://db.local/app?password=x;y", "", kNoPassword, "", ""},
      {"sqlite", "", "postgres://db.local/app?password=100%", "", kNoPassword, "", ""},
      {"sqlite", "", "postgres://db.local/app?ssl%70assword=%zz", "", kNoPassword, "", ""},
      {"sqlite", "", "mysql://db.local/app", "", kBadEndpoint, "", ""},
      {"sqlite", "", "not a url\x01", "", kBadEndpoint, "", ""},
      // The database name replaces the path and any dbname parameter; keys are re-sorted.
      {"sqlite", "", "postgres://pluvo@db.local/old?sslmode=disable&dbname=old&application_name=a",
       "rehearsal_2", "", "postgres",
       "postgres://pluvo@db.local/rehearsal_2?application_name=a&sslmode=disable"},
      {"postgres", "host=db.local user=pluvo", "", name63, "", "postgres",
       "host=db.local user=pluvo dbname='" + name63 + "'"},
      {"sqlite", "", "", "app", kBadName, "", ""},
      {"postgres", "host=x", "", "App", kBadName, "", ""},
      {"postgres", "host=x", "", "1app", kBadName, "", ""},
      {"postgres", "host=x", "", name63 + "c", kBadName, "", ""},
      {"postgres", "host=x", "", "app-x", kBadName, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " / " + c.database);
    ServeOptions options;
    options.postgres_endpoint = c.endpoint;
    options.postgres_database = c.database;
    config::DatabaseConfig database{.driver = c.driver, .dsn = c.dsn};
    Error err = ApplyPostgresFlags(options, &database);
    if (!c.want_error.empty()) {
      EXPECT_EQ(err.Message(), c.want_error);
      continue;
    }
    PLUVO_ASSERT_OK(err);
    EXPECT_EQ(database.driver, c.want_driver);
    EXPECT_EQ(database.dsn, c.want_dsn);
  }
}

TEST(DatabaseOperationTest, FlagCombinationsAreCheckedBeforeAnythingRuns) {
  std::ostringstream out, err;
  CommandEnv env{.lookup = [](std::string_view) { return std::optional<std::string>(); },
                 .out = &out,
                 .err = &err};
  config::ServerConfig cfg;
  cfg.workspace_dir = "/nonexistent/never/created";
  struct Case {
    ServeOptions options;
    std::string want;
  };
  const Case cases[] = {
      {{.describe_database = true, .backup_postgres = "/tmp/x.dump"},
       "database and storage operation flags are mutually exclusive"},
      {{.initialize_database = true, .describe_storage = true},
       "database and storage operation flags are mutually exclusive"},
      {{.restore_postgres = "a", .describe_storage = true},
       "database and storage operation flags are mutually exclusive"},
      {{.backup_postgres_object = "backups/a.dump"},
       "backup-postgres-object requires backup-postgres"},
  };
  for (const Case& c : cases) {
    Result<bool> ran = RunDatabaseOperation(c.options, cfg, env);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().Message(), c.want);
  }
  Result<bool> none = RunDatabaseOperation(ServeOptions{}, cfg, env);
  PLUVO_ASSERT_OK(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(out.str(), "");
}

TEST(DatabaseOperationTest, InitializeUpgradesAnOlderWorkspaceAndLetsItGo) {
  sqldb::testing::TempDir dir;
  const std::string db_dir = dir.path() + "/.quorvel-pluvo/db";
  std::filesystem::create_directories(db_dir);
  repository::upgrade::testing::CreateDatabaseFile(db_dir + "/app.db", "workspace", 24, 4);
  std::ostringstream out, err;
  CommandEnv env{.lookup = [](std::string_view) { return std::optional<std::string>(); },
                 .out = &out,
                 .err = &err};
  config::ServerConfig cfg;
  cfg.workspace_dir = dir.path();
  Result<bool> ran = RunDatabaseOperation({.initialize_database = true}, cfg, env);
  PLUVO_ASSERT_OK(ran);
  EXPECT_TRUE(*ran);
  EXPECT_EQ(out.str(), "{\"driver\":\"sqlite\",\"initialized\":true}\n");
  for (const char* name : {"app.db", "settings.db"}) {
    const std::string path = db_dir + "/" + name;
    EXPECT_EQ(repository::upgrade::testing::QueryInt(path, "PRAGMA user_version"),
              repository::kCurrentSchemaVersion)
        << name;
    // Closed again: another process could upgrade the files now.
    Result<platform::filelock::Lock> lock = platform::filelock::Try(path + ".use.lock");
    PLUVO_EXPECT_OK(lock) << name;
  }
  EXPECT_EQ(repository::upgrade::testing::QueryInt(db_dir + "/app.db",
                                                   "SELECT COUNT(*) FROM library_revisions"),
            4);
}

}  // namespace
}  // namespace pluvo::cmd
