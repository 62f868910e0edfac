// A registry database for one test with the current schema: a real SQLite file, or a
// database of its own on the PostgreSQL test server (skipped without one), opened the way
// the server opens it. Each registry test runs on both.
//
//   class RegistryTest : public projects::testing::RegistryDatabaseTest {};
//   INSTANTIATE_TEST_SUITE_P(Engines, RegistryTest, projects::testing::kEngines,
//                            projects::testing::EngineName);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/postgres/schema.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::repository::projects::testing {

enum class TestEngine { kSQLite, kPostgres };

inline const auto kEngines = ::testing::Values(TestEngine::kSQLite, TestEngine::kPostgres);

// The text becomes the suffix of the test's name, where gtest accepts letters, digits and
// underscores, and it must differ between parameters.
inline std::string EngineName(const ::testing::TestParamInfo<TestEngine>& info) {
  return info.param == TestEngine::kSQLite ? "SQLite" : "Postgres";
}

// gtest finds this overload by argument-dependent lookup, so a failure prints the engine's name.
inline void PrintTo(TestEngine engine, std::ostream* os) {
  *os << (engine == TestEngine::kSQLite ? "SQLite" : "Postgres");
}

class RegistryDatabaseTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    if (GetParam() == TestEngine::kPostgres) {
      PLUVO_POSTGRES_TEST_SETUP(pg_);
      const config::DatabaseConfig cfg{.driver = config::kDriverPostgres, .dsn = pg_->url()};
      auto db = OpenPostgres(ctx_, cfg);
      PLUVO_ASSERT_OK(db);
      // Set as soon as the database is open, before the schema step, so TearDown closes it even
      // when creating the schema fails.
      db_ = *db;
      Error err = EnsurePostgresSchema(ctx_, *db_, cfg, dir_.path() + "/postgres-backups");
      PLUVO_ASSERT_OK(err);
    } else {
      auto db = OpenSQLite(ctx_, dir_.path() + "/app.db");
      PLUVO_ASSERT_OK(db);
      db_ = *db;
      Error err = EnsureWorkspaceSchema(ctx_, *db_);
      PLUVO_ASSERT_OK(err);
    }
    repo_ = std::make_unique<WorkspaceRepository>(db_);
  }

  void TearDown() override {
    // The repository shares ownership of the database, so it is dropped before the close. gtest
    // runs TearDown after a skipped or failed SetUp too, which is why db_ may be null here.
    repo_.reset();
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  void ExecAll(const std::vector<std::string>& statements) {
    for (const std::string& sql : statements) {
      Error err = db_->Exec(ctx_, sql).error();
      PLUVO_ASSERT_OK(err) << sql << ": " << err.Message();
    }
  }

  // gtest's fatal assertions need a function that returns void, so a failed query is recorded as a
  // non-fatal failure and gives -1, which no COUNT(*) can equal.
  int64_t Count(const std::string& sql) {
    auto n = db_->Get<int64_t>(ctx_, sql);
    PLUVO_EXPECT_OK(n) << sql << ": " << n.error().Message();
    return n.ok() ? *n : -1;
  }

  Context ctx_;
  // Members are destroyed in reverse order, so the repository and the database handle go before
  // the PostgreSQL test database and the temporary directory they use. Keep that order when adding
  // members.
  sqldb::testing::TempDir dir_;
  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
  std::shared_ptr<sqldb::DB> db_;
  std::unique_ptr<WorkspaceRepository> repo_;
};

}  // namespace pluvo::repository::projects::testing
