// Test helpers for the PostgreSQL repository tests: a database of its own on the test
// server (see packages/sqldb/testing/postgres_test_db.h), its configuration, and a
// database built at an earlier schema version the way that version's release built it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/postgres/schema.h"

namespace pluvo::repository::testing {

inline config::DatabaseConfig PostgresConfigFor(const std::string& url) {
  return config::DatabaseConfig{.driver = "postgres", .dsn = url};
}

// The schema of an earlier version with its metadata row, as that release created it.
inline Error BuildPostgresVersion(const Context& ctx, sqldb::DB& db, int64_t version) {
  PLUVO_ASSIGN_OR_RETURN(PostgresBaseline baseline, PostgresBaselineAt(version));
  return db.Transaction(ctx, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx, "CREATE SCHEMA quorvel_pluvo").error());
    for (const SchemaObject& o : baseline.statements) {
      if (Error err = tx.Exec(ctx, o.sql).error()) return Errorf("%s: %w", o.name, err);
    }
    PLUVO_TRY(tx.Exec(ctx, kPostgresMetadataTableSQL).error());
    PLUVO_ASSIGN_OR_RETURN(std::string structure, PostgresStructureDigest(ctx, tx));
    return tx
        .Exec(ctx, "INSERT INTO pluvo_schema_metadata VALUES (1, ?, ?, ?)", version,
              baseline.digest, structure)
        .error();
  });
}

// A fixture with one empty database, its pool and a temporary directory.
class PostgresRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    cfg_ = PostgresConfigFor(pg_->url());
    cfg_.max_open_conns = 4;
    cfg_.max_idle_conns = 2;
    auto db = OpenPostgres(ctx_, cfg_);
    PLUVO_ASSERT_OK(db);
    db_ = *db;
  }
  void TearDown() override {
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  Result<int64_t> Count(const std::string& sql) { return db_->Get<int64_t>(ctx_, sql); }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
  config::DatabaseConfig cfg_;
  std::shared_ptr<sqldb::DB> db_;
};

}  // namespace pluvo::repository::testing
