// A settings database for one test, on SQLite (a real file created with the settings
// schema) or on the PostgreSQL test server (skipped without one), so each settings
// repository test runs on both engines. The PostgreSQL tables are written here as the
// PostgreSQL schema spells them.
//
//   class KeysTest : public settings::testing::SettingsDatabaseTest {};
//   INSTANTIATE_TEST_SUITE_P(Engines, KeysTest, settings::testing::kEngines,
//                            settings::testing::EngineName);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::repository::settings::testing {

enum class TestEngine { kSQLite, kPostgres };

inline const auto kEngines = ::testing::Values(TestEngine::kSQLite, TestEngine::kPostgres);

inline std::string EngineName(const ::testing::TestParamInfo<TestEngine>& info) {
  return info.param == TestEngine::kSQLite ? "SQLite" : "Postgres";
}

inline const std::vector<std::string> kPostgresSettingsTables = {
    "CREATE TABLE \"api_keys\" (\"key_name\" text COLLATE \"C\" NOT NULL, \"api_key\" text "
    "COLLATE \"C\" NOT NULL, \"updated_at\" timestamptz(6) NOT NULL, PRIMARY KEY (\"key_name\"))",
    "CREATE TABLE \"app_settings\" (\"setting_key\" text COLLATE \"C\" NOT NULL, "
    "\"setting_value\" text COLLATE \"C\" NOT NULL DEFAULT '', \"updated_at\" timestamptz(6) NOT "
    "NULL, PRIMARY KEY (\"setting_key\"))",
    "CREATE TABLE \"browser_bookmarks\" (\"id\" text COLLATE \"C\" NOT NULL, \"title\" text "
    "COLLATE \"C\" NOT NULL, \"url\" text COLLATE \"C\" NOT NULL, \"normalized_url\" text COLLATE "
    "\"C\" NOT NULL, \"favicon_url\" text COLLATE \"C\" NOT NULL DEFAULT '', \"sort_order\" bigint "
    "NOT NULL DEFAULT 0, \"created_at\" timestamptz(6) NOT NULL, \"updated_at\" timestamptz(6) "
    "NOT NULL, PRIMARY KEY (\"id\"))",
    "CREATE TABLE \"comfyui_connections\" (\"id\" text COLLATE \"C\" NOT NULL, \"name\" text "
    "COLLATE \"C\" NOT NULL, \"base_url\" text COLLATE \"C\" NOT NULL, \"enabled\" bigint NOT NULL "
    "DEFAULT 1, \"max_concurrency\" bigint NOT NULL DEFAULT 1, \"created_at\" timestamptz(6) NOT "
    "NULL, \"updated_at\" timestamptz(6) NOT NULL, PRIMARY KEY (\"id\"))",
    "CREATE UNIQUE INDEX \"idx_browser_bookmarks_normalized_url\" ON \"browser_bookmarks\" "
    "(\"normalized_url\")",
    "CREATE INDEX \"idx_browser_bookmarks_sort_order\" ON \"browser_bookmarks\" (\"sort_order\")",
    "CREATE UNIQUE INDEX \"comfyui_connections_base_url_idx\" ON \"comfyui_connections\" "
    "(\"base_url\")",
};

// Opens the settings database of the engine under test into db(); the repositories of
// each test are built over it.
class SettingsDatabaseTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    if (GetParam() == TestEngine::kPostgres) {
      PLUVO_POSTGRES_TEST_SETUP(pg_);
      auto db = sqldb::testing::PostgresTestDatabase::Connect(pg_->url());
      PLUVO_ASSERT_OK(db);
      db_ = *db;
      for (const std::string& sql : kPostgresSettingsTables) {
        Error err = db_->Exec(ctx_, sql).error();
        PLUVO_ASSERT_OK(err) << sql << ": " << err.Message();
      }
    } else {
      auto db = OpenSQLite(ctx_, dir_.path() + "/settings.db");
      PLUVO_ASSERT_OK(db);
      db_ = *db;
      Error err = EnsureSettingsRepositorySchemas(ctx_, *db_);
      PLUVO_ASSERT_OK(err);
    }
  }

  void TearDown() override {
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  int64_t Count(const std::string& sql) {
    auto n = db_->Get<int64_t>(ctx_, sql);
    PLUVO_EXPECT_OK(n) << sql << ": " << n.error().Message();
    return n.ok() ? *n : -1;
  }

  std::shared_ptr<sqldb::DB> db() const { return db_; }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
  std::shared_ptr<sqldb::DB> db_;
};

}  // namespace pluvo::repository::settings::testing
