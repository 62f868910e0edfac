/*
 * Checks how the migration plan is looked up and run: chains of steps between versions, the digest
 * and documents behind them, and migrations applied to real SQLite files in temporary directories.
 * The migration tests build a database at a chosen version and role, run MigrateSchema inside a
 * transaction, then read user_version, rows and structure back through the same connection.
 * Failure cases compare the exact message or confirm that the version did not move. Migrate,
 * Snapshot and InsertSnapshot are shared by the later tests, with kNow as a ready-quoted
 * timestamp.
 */
#include "services/server/internal/repository/upgrade/plan.h"

#include <gtest/gtest.h>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/migrations/legacy_web.h"
#include "services/server/internal/repository/upgrade/upgrade_test_support.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::upgrade {
namespace {

TEST(MigrationChainTest, FromVersionToTarget) {
  struct Case {
    int64_t from, to;
    size_t steps;
    std::string error;
  };
  // Equal versions give an empty chain and no error. The oldest registered step starts at 3, so 3
  // to 25 takes 25 - 3 = 22 steps, while 2 has no step to start from and 26 would have to go
  // backwards.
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
    // An empty error text marks a case that must succeed.
    if (c.error.empty()) {
      PLUVO_ASSERT_OK(chain) << c.from << ": " << chain.error().Message();
      ASSERT_EQ(chain->size(), c.steps) << c.from;
      // Walks the chain so that a gap or a repeated step fails even when the count is right. For
      // 25 to 25 the loop body does not run and v is still 25, which equals the target.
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
  // SHA-256 gives 32 bytes, written as two hex digits each.
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(digest, MigrationPlanDigest());
  // There is one document list per registered step, so an index into the sources is also an index
  // into the registry.
  ASSERT_EQ(MigrationStepSources().size(), migrations::Steps().size());
  EXPECT_EQ(MigrationStepSources().front().front(), "migrations_v3_v4");
  // The expected name is built from the version constant, so raising kCurrentSchemaVersion without
  // listing the new step's documents fails here.
  EXPECT_EQ(MigrationStepSources().back().front(),
            Sprintf("migrations_v%d_v%d", kCurrentSchemaVersion - 1, kCurrentSchemaVersion));
}

TEST(MigrateSchemaTest, MigratesVersion24InsideTransactionAndKeepsRows) {
  sqldb::testing::TempDir dir;
  const std::string path = dir.path() + "/app.db";
  testing::CreateDatabaseFile(path, "workspace", 24);
  Context ctx = Context::Background();
  auto db = testing::OpenPlain(path);
  Error err = db->Transaction(ctx, [&](sqldb::Handle& tx) -> Error {
    // MigrateSchema leaves the commit to the surrounding transaction, which is why the version is
    // read again from outside it below.
    PLUVO_TRY(MigrateSchema(ctx, tx, "workspace", 24, 25));
    return Error();
  });
  PLUVO_ASSERT_OK(err);
  // The fallback of -1 turns a failed read into a plain mismatch, since no expected version or row
  // count is negative.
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
  // The file was created for the workspace role, so its structure does not fit the settings role.
  // The error leaves the lambda, the transaction keeps nothing, and the version still reads 24.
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
  PLUVO_ASSERT_OK(db->Exec(ctx, "CREATE TABLE p (id TEXT PRIMARY KEY)").error());
  PLUVO_ASSERT_OK(db->Exec(ctx, "CREATE TABLE c (p_id TEXT REFERENCES p(id))").error());
  // The empty tables must pass first, so that the later failure can only come from the inserted
  // row.
  PLUVO_EXPECT_OK(CheckDatabaseIntegrity(ctx, *db));
  PLUVO_ASSERT_OK(db->Exec(ctx, "PRAGMA foreign_keys = OFF").error());
  PLUVO_ASSERT_OK(db->Exec(ctx, "INSERT INTO c VALUES ('missing')").error());
  Error err = CheckDatabaseIntegrity(ctx, *db);
  EXPECT_EQ(err.Message(), "database foreign key check failed; original data preserved");
  db->Close().Ignore();
}

// Every document a step lists resolves to bytes of this build, and a code document is the
// source text that defines its step, not a stand-in name.
TEST(MigrationPlanDigestTest, EveryListedDocumentResolvesToItsDefinition) {
  for (const std::vector<std::string>& docs : MigrationStepSources()) {
    for (const std::string& name : docs) {
      std::optional<std::string_view> bytes = MigrationSource(name);
      ASSERT_TRUE(bytes.has_value()) << name;
      // A document that resolved to no more than its own name would pass the check above, so its
      // bytes must be longer than the name.
      EXPECT_GT(bytes->size(), name.size()) << name;
    }
  }
  struct Case {
    std::string document;
    std::string defines;
  };
  std::vector<Case> cases;
  for (const migrations::Step& step : migrations::Steps()) {
    // The names come from the registry, so a new step is covered without editing this test. Step 9
    // to 10 looks in "migrations_v9_v10" for "Error ApplyV9ToV10(const Context& ctx", which ties
    // the function's name and the start of its signature to the document.
    cases.push_back({Sprintf("migrations_v%d_v%d", step.from, step.to),
                     Sprintf("Error ApplyV%dToV%d(const Context& ctx", step.from, step.to)});
  }
  cases.push_back({"migrations_legacy_web", "Result<bool> IsLegacyWebSchema("});
  cases.push_back({"migrations_legacy_web", "Error ApplyV20ToV21("});
  cases.push_back({"workflow/canvas_media_v7", "Result<std::string> NormalizeCanvasMediaNodesV7("});
  cases.push_back({"workflow/canvas_outputs_v8", "Result<std::string> NormalizeCanvasOutputsV8("});
  // The size bounds the normalisers keep to are part of their definition.
  cases.push_back({"workflow/canvas_media_v7", "kCanvasMaxNodes = 200;"});
  cases.push_back({"workflow/canvas_outputs_v8", "kCanvasMaxEdges = 400;"});
  // The registry's order is part of every step's definition.
  cases.push_back({"migrations_v9_v10", "PLUVO_SCHEMA_STEP(9, 10, ApplyV9ToV10)"});
  for (const Case& c : cases) {
    std::optional<std::string_view> bytes = MigrationSource(c.document);
    ASSERT_TRUE(bytes.has_value()) << c.document;
    EXPECT_NE(bytes->find(c.defines), std::string_view::npos) << c.document << ": " << c.defines;
  }
  // These sit just outside what is carried: a step before the first, a step after the last, a
  // legacy set past version 24, the snapshot of the current version, which no step starts from,
  // and the empty name.
  for (const std::string& unknown :
       {std::string("migrations_v2_v3"),
        Sprintf("migrations_v%d_v%d", kCurrentSchemaVersion, kCurrentSchemaVersion + 1),
        std::string("legacy-web/v25/workspace.json"),
        Sprintf("testdata/schema-v%d/workspace.json", kCurrentSchemaVersion), std::string()}) {
    EXPECT_FALSE(MigrationSource(unknown).has_value()) << unknown;
  }
}

TEST(MigrationPlanDigestTest, StepTwentyOneListsTheLegacyLineage) {
  // The first step starts at 3, so index 18 is the step from 3 + 18 = 21. The whole list is
  // compared, which makes the order of the documents count as well as their names.
  EXPECT_EQ(
      MigrationStepSources().at(18),
      (std::vector<std::string>{"migrations_v21_v22", "testdata/schema-v21/workspace.json",
                                "testdata/schema-v21/settings.json", "migrations_legacy_web",
                                "legacy-web/v21/workspace.json", "legacy-web/v21/settings.json",
                                "legacy-web/v22/workspace.json", "legacy-web/v22/settings.json",
                                "legacy-web/v23/workspace.json", "legacy-web/v23/settings.json",
                                "legacy-web/v24/workspace.json", "legacy-web/v24/settings.json"}));
  // Each frozen legacy document is the legacy set it names.
  for (int64_t v = 21; v <= 24; ++v) {
    for (const char* role : {"workspace", "settings"}) {
      auto objects = migrations::SchemaObjectsAt(Sprintf("legacy-web/v%d", v), role);
      PLUVO_ASSERT_OK(objects);
      std::string_view bytes = *MigrationSource(Sprintf("legacy-web/v%d/%s.json", v, role));
      for (size_t i = 1; i < objects->size(); ++i) {
        // The quotes around the name are part of the search, so an object whose name is only the
        // beginning of another's is not taken as found.
        EXPECT_NE(bytes.find("\"Name\": \"" + (*objects)[i].name + "\""), std::string_view::npos);
      }
    }
  }
}

// Runs the chain up to the current version in a transaction of its own and hands back the error of
// the migration or of the transaction.
Error Migrate(sqldb::DB& db, std::string_view role, int64_t from) {
  Context ctx = Context::Background();
  return db.Transaction(ctx, [&](sqldb::Handle& tx) -> Error {
    return MigrateSchema(ctx, tx, role, from, kCurrentSchemaVersion);
  });
}

// A database of the legacy lineage at 21 to 24, from either legacy set and for every role,
// is brought to the current schema: the first step rebuilds document_contents instead of
// running its own change, the rest of the chain is the ordinary one.
TEST(MigrateSchemaTest, LegacyDatabasesReachTheCurrentSchema) {
  Context ctx = Context::Background();
  for (int64_t v = 21; v <= 24; ++v) {
    for (const std::string& set : LegacyWebDirectories(v)) {
      for (const char* role : {"workspace", "settings", "combined"}) {
        // Names the set and role in a failure, as the assertions below are the same for each
        // combination.
        SCOPED_TRACE(set + " " + role);
        sqldb::testing::TempDir dir;
        auto db = testing::OpenPlain(dir.path() + "/app.db");
        PLUVO_ASSERT_OK(migrations::testing::CreateDatabaseAt(ctx, *db, set, role, v));
        Error err = Migrate(*db, role, v);
        PLUVO_ASSERT_OK(err);
        EXPECT_EQ(db->Get<int64_t>(ctx, "PRAGMA user_version").value_or(-1), kCurrentSchemaVersion);
        PLUVO_EXPECT_OK(ValidateSchema(ctx, *db, role, kCurrentSchemaVersion,
                                       migrations::MigrationSchemaCatalog()));
        // sqlite_temp_master lists the temporary objects of this connection, so a count of 0 shows
        // that the rebuild left none of them behind.
        EXPECT_EQ(db->Get<int64_t>(ctx, "SELECT COUNT(*) FROM sqlite_temp_master").value_or(-1), 0);
        db->Close().Ignore();
      }
    }
  }
}

// The single quotes belong to the value, because it is spliced into SQL text as a literal and not
// bound as a parameter.
const std::string kNow = "'2024-05-01 08:09:10.000000000+00:00'";

// Only schemaVersion varies. The spaces around the title are there to be kept: a migration that
// trimmed or rewrote the JSON would no longer match this text.
std::string Snapshot(int schema) {
  return Sprintf(R"({"format":"quorvel-document","schemaVersion":%d,"document":{"id":"d1",)"
                 R"("version":1,"title":"  kept  "}})",
                 schema);
}

// Writes the same project, document and version on each call, so a later call replaces the earlier
// row. In SQLite, OR REPLACE does not get past a CHECK constraint: a refused snapshot returns an
// error and leaves the existing row alone. The project and document rows are inserted first by the
// caller.
Error InsertSnapshot(sqldb::DB& db, int schema) {
  return db
      .Exec(Context::Background(),
            "INSERT OR REPLACE INTO document_contents (project_id, document_id, version, "
            "snapshot_json, created_at, updated_at) VALUES ('p1', 'd1', 1, ?, " +
                kNow + ", " + kNow + ")",
            Snapshot(schema))
      .error();
}

// Version 22 from the legacy line (rows in the changed table and around it) against a
// canonical version 22: both reach the current version with every row, and only the legacy
// one needed the document rebuild.
TEST(MigrateSchemaTest, LegacyVersion22KeepsRowsAndGainsTheDocumentCheck) {
  Context ctx = Context::Background();
  struct Case {
    std::string set;
    bool legacy;
  };
  const Case cases[] = {
      {"legacy-web/v22", true},
      {"legacy-migrated-v22", true},
      {"testdata/schema-v22", false},
      {"migrated-v22", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    sqldb::testing::TempDir dir;
    auto db = testing::OpenPlain(dir.path() + "/app.db");
    PLUVO_ASSERT_OK(migrations::testing::CreateDatabaseAt(ctx, *db, c.set, "workspace", 22));
    for (const std::string& sql :
         {"INSERT INTO projects (id, name, relative_dir, created_at, updated_at) VALUES ('p1', "
          "'P', 'p1', " +
              kNow + ", " + kNow + ")",
          "INSERT INTO documents (project_id, id, relative_path, content_hash, "
          "observation_status, observed_at) VALUES ('p1', 'd1', 'd1.md', 'h', 'present', " +
              kNow + ")"}) {
      PLUVO_ASSERT_OK(db->Exec(ctx, sql).error()) << sql;
    }
    PLUVO_ASSERT_OK(InsertSnapshot(*db, 2));
    // The legacy line lacks the check of version 21; the canonical one has it.
    EXPECT_EQ(!InsertSnapshot(*db, 3), !c.legacy);
    // Where schema 3 was accepted the row now holds it, so schema 2 is written back and all four
    // sets migrate the same content.
    PLUVO_ASSERT_OK(InsertSnapshot(*db, 2));
    // Read just before the migration because a rebuild copies rows into a new table and could
    // renumber them; the same rowid is expected afterwards.
    const int64_t rowid = db->Get<int64_t>(ctx, "SELECT rowid FROM document_contents").value_or(-1);

    // This must be asked before migrating, since afterwards both lines have the canonical
    // structure.
    Result<bool> legacy = migrations::IsLegacyWebSchema(ctx, *db, "workspace", 22);
    PLUVO_ASSERT_OK(legacy);
    EXPECT_EQ(*legacy, c.legacy);

    Error err = Migrate(*db, "workspace", 22);
    PLUVO_ASSERT_OK(err);
    EXPECT_EQ(db->Get<int64_t>(ctx, "PRAGMA user_version").value_or(-1), kCurrentSchemaVersion);
    EXPECT_EQ(db->Get<std::string>(ctx, "SELECT snapshot_json FROM document_contents").value_or(""),
              Snapshot(2));
    EXPECT_EQ(db->Get<int64_t>(ctx, "SELECT rowid FROM document_contents").value_or(-1), rowid);
    // The fallback "x" keeps a missing column or a failed read from looking like the expected
    // empty owner.
    EXPECT_EQ(db->Get<std::string>(ctx, "SELECT owner_account_id FROM projects").value_or("x"), "");
    // After the migration the four sets behave alike: schema 3 is accepted and schema 4 refused,
    // whichever line the database came from.
    PLUVO_EXPECT_OK(InsertSnapshot(*db, 3));
    EXPECT_TRUE(InsertSnapshot(*db, 4));
    db->Close().Ignore();
  }
}

// A near miss of a legacy set is neither legacy nor canonical: the source check refuses it
// before any step runs.
TEST(MigrateSchemaTest, NearMissOfALegacySetIsRefusedUnchanged) {
  Context ctx = Context::Background();
  sqldb::testing::TempDir dir;
  auto db = testing::OpenPlain(dir.path() + "/app.db");
  PLUVO_ASSERT_OK(
      migrations::testing::CreateDatabaseAt(ctx, *db, "legacy-web/v23", "workspace", 23));
  // One missing index is enough to make the structure match neither line, although the tables and
  // their rows are unchanged.
  PLUVO_ASSERT_OK(db->Exec(ctx, "DROP INDEX projects_account_status_updated").error());
  Error err = Migrate(*db, "workspace", 23);
  EXPECT_EQ(err.Message(),
            "unsupported database structure for workspace version 23; original data preserved");
  EXPECT_EQ(db->Get<int64_t>(ctx, "PRAGMA user_version").value_or(-1), 23);
  db->Close().Ignore();
}

}  // namespace
}  // namespace pluvo::repository::upgrade
