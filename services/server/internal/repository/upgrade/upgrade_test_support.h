// Test support for the upgrade tests: database files created at an old version exactly as
// the schema machinery assembles them, with a few rows whose survival the tests check.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/sqlite_driver.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/migrations/migration_test_support.h"
#include "services/server/internal/repository/sqlite_connection.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::upgrade::testing {

inline std::shared_ptr<sqldb::DB> OpenPlain(const std::string& path) {
  Result<std::string> dsn = SQLiteConnectionString(path);
  PLUVO_EXPECT_OK(dsn);
  auto driver = sqldb::NewSQLiteDriver(*dsn);
  PLUVO_EXPECT_OK(driver);
  return sqldb::DB::Open(std::move(driver).value(), {.max_open = 1, .max_idle = 1});
}

// A database file of the role at the version (frozen schema of that version) with rows in
// library_revisions when the role has that table.
inline void CreateDatabaseFile(const std::string& path, std::string_view role, int64_t version,
                               int rows = 3) {
  Context ctx = Context::Background();
  auto db = OpenPlain(path);
  std::string set =
      version == kCurrentSchemaVersion ? "schema" : Sprintf("testdata/schema-v%d", version);
  PLUVO_ASSERT_OK(migrations::testing::CreateDatabaseAt(ctx, *db, set, role, version));
  if (role != "settings") {
    for (int i = 0; i < rows; ++i) {
      PLUVO_ASSERT_OK(db->Exec(ctx, "INSERT INTO library_revisions(scope, revision) VALUES (?, ?)",
                               Sprintf("scope-%d", i), int64_t{i})
                          .error());
    }
  }
  PLUVO_ASSERT_OK(db->Close());
}

inline int64_t QueryInt(const std::string& path, const std::string& sql) {
  Context ctx = Context::Background();
  auto db = OpenPlain(path);
  Result<int64_t> v = db->Get<int64_t>(ctx, sql);
  PLUVO_EXPECT_OK(v) << sql << ": " << v.error().Message();
  db->Close().Ignore();
  return v.ok() ? *v : -1;
}

// The workspace and settings paths of a start-up, "db/app.db" and "db/settings.db" in a
// fresh temporary directory; the upgrade keeps its locks and copies beside them in "db".
class DatabaseFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetFiles(); }

  // An empty "db" directory again, for the next round of a test.
  void ResetFiles() {
    std::filesystem::remove_all(db_dir_);
    std::filesystem::create_directories(db_dir_);
  }

  sqldb::testing::TempDir dir_;
  const std::string db_dir_ = dir_.path() + "/db";
  const std::string app_ = db_dir_ + "/app.db";
  const std::string settings_ = db_dir_ + "/settings.db";
};

}  // namespace pluvo::repository::upgrade::testing
