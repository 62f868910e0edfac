#include "services/server/internal/repository/upgrade/plan.h"

#include <gtest/gtest.h>

#include "services/server/internal/repository/upgrade/upgrade_test_support.h"

namespace pluvo::repository::upgrade {
namespace {

TEST(MigrationChainTest, FromVersionToTarget) {
  struct Case {
    int64_t from, to;
    size_t steps;
    std::string error;
  };
  const Case cases[] = {
      {25, 25, 0, ""},
      {3, 25, 22, ""},
      {24, 25, 1, ""},
      {26, 25, 0,
       "database downgrade from 26 to 25 requires a compatible release; original data preserved"},
      {2, 25, 0,
       "missing automatic migration from database version 2 to 25; original data preserved"},
  };
  for (const Case& c : cases) {
    Result<std::vector<migrations::Step>> chain = MigrationChain(c.from, c.to);
    if (c.error.empty()) {
      ASSERT_TRUE(chain.ok()) << c.from << ": " << chain.error().Message();
      ASSERT_EQ(chain->size(), c.steps) << c.from;
      int64_t v = c.from;
      for (const migrations::Step& s : *chain) {
        EXPECT_EQ(s.from, v);
        v = s.to;
      }
      EXPECT_EQ(v, c.to);
    } else {
      ASSERT_FALSE(chain.ok()) << c.from;
      EXPECT_EQ(chain.error().Message(), c.error);
    }
  }
}

TEST(MigrationPlanDigestTest, StableLowercaseHexOverEveryStep) {
  const std::string& digest = MigrationPlanDigest();
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(digest, MigrationPlanDigest());
  ASSERT_EQ(MigrationStepSources().size(), 22u);
  EXPECT_EQ(MigrationStepSources().front().front(), "migrations_v3_v4");
  EXPECT_EQ(MigrationStepSources().back().front(), "migrations_v24_v25");
}

TEST(MigrateSchemaTest, MigratesVersion24InsideTransactionAndKeepsRows) {
  sqldb::testing::TempDir dir;
  const std::string path = dir.path() + "/app.db";
  testing::CreateDatabaseFile(path, "workspace", 24);
  Context ctx = Context::Background();
  auto db = testing::OpenPlain(path);
  Error err = db->Transaction(ctx, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(MigrateSchema(ctx, tx, "workspace", 24, 25));
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(db->Get<int64_t>(ctx, "PRAGMA user_version").value_or(-1), 25);
  EXPECT_EQ(db->Get<int64_t>(ctx, "SELECT COUNT(*) FROM library_revisions").value_or(-1), 3);
  db->Close().Ignore();
}

TEST(MigrateSchemaTest, RefusesWrongRoleBeforeAnyStep) {
  sqldb::testing::TempDir dir;
  const std::string path = dir.path() + "/app.db";
  testing::CreateDatabaseFile(path, "workspace", 24);
  Context ctx = Context::Background();
  auto db = testing::OpenPlain(path);
  Error err = db->Transaction(
      ctx, [&](sqldb::Handle& tx) -> Error { return MigrateSchema(ctx, tx, "settings", 24, 25); });
  EXPECT_TRUE(err);
  EXPECT_EQ(db->Get<int64_t>(ctx, "PRAGMA user_version").value_or(-1), 24);
  db->Close().Ignore();
}

TEST(CheckDatabaseIntegrityTest, DanglingForeignKeyFails) {
  sqldb::testing::TempDir dir;
  Context ctx = Context::Background();
  auto db = testing::OpenPlain(dir.path() + "/x.db");
  ASSERT_FALSE(db->Exec(ctx, "CREATE TABLE p (id TEXT PRIMARY KEY)").error());
  ASSERT_FALSE(db->Exec(ctx, "CREATE TABLE c (p_id TEXT REFERENCES p(id))").error());
  EXPECT_FALSE(CheckDatabaseIntegrity(ctx, *db));
  ASSERT_FALSE(db->Exec(ctx, "PRAGMA foreign_keys = OFF").error());
  ASSERT_FALSE(db->Exec(ctx, "INSERT INTO c VALUES ('missing')").error());
  Error err = CheckDatabaseIntegrity(ctx, *db);
  EXPECT_EQ(err.Message(), "database foreign key check failed; original data preserved");
  db->Close().Ignore();
}

}  // namespace
}  // namespace pluvo::repository::upgrade
