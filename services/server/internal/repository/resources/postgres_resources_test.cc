/*
 * Opens the database resources against a real PostgreSQL server and checks what is left behind:
 * reported phases, files on disk and sessions on the server. The fixture prepares pg_ before each
 * test, and Open() points the options at it. Tests that need an earlier database state build it
 * through their own connection and close that before calling Open().
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/postgres/test_support.h"
#include "services/server/internal/repository/resources/database_resources.h"
#include "services/server/internal/repository/resources/resources_test_support.h"

namespace pluvo::repository::resources {
namespace {

namespace fs = std::filesystem;

class PostgresResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    // The db directory is not created here, so a test can tell from its presence whether opening
    // wrote anything.
    app_ = dir_.path() + "/db/app.db";
  }

  Result<std::shared_ptr<DatabaseResources>> Open(const std::string& url) {
    DatabaseOpenOptions options;
    // The odd case and spaces are deliberate: the driver must come back as "postgres".
    options.database = {.driver = " PostgreS ", .dsn = url};
    options.progress = log_.Callback();
    return OpenDatabaseResourcesWithOptions(ctx_, app_, dir_.path() + "/db/settings.db", options);
  }

  // Sessions the server has open on the test database, counted from outside the pool.
  int64_t Sessions() {
    auto admin = sqldb::testing::PostgresTestDatabase::Connect(pg_->server_url());
    PLUVO_EXPECT_OK(admin);
    // The pid condition leaves out the counting connection itself.
    Result<int64_t> n = (*admin)->Get<int64_t>(
        ctx_, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = ? AND pid <> pg_backend_pid()",
        pg_->name());
    PLUVO_EXPECT_OK(n);
    (*admin)->Close().Ignore();
    // -1 satisfies neither the "> 0" nor the "== 0" check, so a failed count cannot pass as a
    // closed pool.
    return n.ok() ? *n : -1;
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
  std::string app_;
  // Callback() captures this object's address, so it has to outlive any use of the callback.
  testing::PhaseLog log_;
};

TEST_F(PostgresResourcesTest, OneHandleServesBothRolesAndClosesOnce) {
  Result<std::shared_ptr<DatabaseResources>> opened = Open(pg_->url());
  PLUVO_ASSERT_OK(opened);
  std::shared_ptr<DatabaseResources> r = *opened;
  EXPECT_EQ(log_.phases, (std::vector<std::string>{"schema-check:combined",
                                                   "business-writes-allowed:combined"}));
  ASSERT_TRUE(r->postgres.has_value());
  EXPECT_EQ(r->postgres->driver, "postgres");
  EXPECT_EQ(r->postgres->max_open_conns, 16);  // normalised
  ASSERT_TRUE(r->workspace_db);
  EXPECT_EQ(r->settings_db, r->workspace_db);
  // Two fields share the handle, yet it must be listed once.
  EXPECT_EQ(r->pools(), (std::vector<std::shared_ptr<sqldb::DB>>{r->workspace_db}));
  Result<int64_t> version =
      r->workspace_db->Get<int64_t>(ctx_, "SELECT version FROM pluvo_schema_metadata");
  PLUVO_ASSERT_OK(version);
  EXPECT_EQ(*version, kPostgresSchemaVersion);
  // No SQLite file is made or locked for PostgreSQL.
  EXPECT_FALSE(fs::exists(dir_.path() + "/db"));

  EXPECT_EQ(r->BackupWorkspace(ctx_, dir_.path() + "/copy.db", 0).Message(),
            "SQLite workspace archive is unavailable for PostgreSQL; use --backup-postgres for a "
            "consistent database backup");
  // Seeing sessions before Close() gives the zero afterwards its meaning.
  EXPECT_GT(Sessions(), 0);
  PLUVO_EXPECT_OK(r->Close());
  PLUVO_EXPECT_OK(r->Close());
  EXPECT_EQ(Sessions(), 0);
}

TEST_F(PostgresResourcesTest, MigrationBackupsGoBesideTheWorkspaceDatabase) {
  {
    auto db = OpenPostgres(ctx_, repository::testing::PostgresConfigFor(pg_->url()));
    PLUVO_ASSERT_OK(db);
    // Leaves the schema at version 5, so that Open() has a migration to back up for.
    PLUVO_ASSERT_OK(repository::testing::BuildPostgresVersion(ctx_, **db, 5));
    PLUVO_ASSERT_OK((*db)->Close());
  }
  Result<std::shared_ptr<DatabaseResources>> opened = Open(pg_->url());
  PLUVO_ASSERT_OK(opened);
  PLUVO_EXPECT_OK((*opened)->Close());
  // app_ is <dir>/db/app.db, so the backups belong in <dir>/db/postgres-backups.
  const std::string backups = dir_.path() + "/db/postgres-backups";
  ASSERT_TRUE(fs::is_directory(backups));
  EXPECT_FALSE(fs::is_empty(backups));
}

TEST_F(PostgresResourcesTest, SchemaFailureLeavesNoSessionOpen) {
  {
    auto db = OpenPostgres(ctx_, repository::testing::PostgresConfigFor(pg_->url()));
    PLUVO_ASSERT_OK(db);
    PLUVO_ASSERT_OK((*db)->Exec(ctx_, "CREATE SCHEMA quorvel_pluvo").error());
    PLUVO_ASSERT_OK((*db)->Exec(ctx_, "CREATE TABLE quorvel_pluvo.stray (id bigint)").error());
    PLUVO_ASSERT_OK((*db)->Close());
  }
  Result<std::shared_ptr<DatabaseResources>> opened = Open(pg_->url());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(), "unrecognized PostgreSQL structure; original data preserved");
  // The missing second phase shows that the failure came before business writes were allowed.
  EXPECT_EQ(log_.phases, (std::vector<std::string>{"schema-check:combined"}));
  // The caller got no resources to close, so the failed open must have released its own
  // connections.
  EXPECT_EQ(Sessions(), 0);
}

}  // namespace
}  // namespace pluvo::repository::resources
