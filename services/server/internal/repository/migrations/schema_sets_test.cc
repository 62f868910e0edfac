// The schema sets of earlier versions and the edits that build the migrated lineage.
#include "services/server/internal/repository/migrations/schema_sets.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/frozen_files.h"
#include "services/server/internal/repository/migrations/schema_text.h"
#include "services/server/internal/repository/migrations/step.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::migrations {
namespace {

// Sorting by name drops the order of the list, so sets compare by content. Two objects of one name
// would fall together here; the size check in the lineage test notices one that a single side
// holds twice.
std::map<std::string, std::string> ObjectsByName(const std::vector<SchemaObject>& objects) {
  std::map<std::string, std::string> out;
  for (const SchemaObject& o : objects) out[o.name] = o.sql;
  return out;
}

// The names whose texts differ, and the names only one side has.
std::set<std::string> Differing(const std::vector<SchemaObject>& a,
                                const std::vector<SchemaObject>& b) {
  std::set<std::string> out;
  auto ma = ObjectsByName(a);
  auto mb = ObjectsByName(b);
  for (const auto& [name, sql] : ma) {
    if (!mb.count(name) || mb[name] != sql) out.insert(name);
  }
  for (const auto& [name, sql] : mb) {
    if (!ma.count(name)) out.insert(name);
  }
  return out;
}

TEST(SchemaSetsTest, MigratedLineageDiffersFromFreshSchemasOnlyWhereStepFourAddedColumns) {
  // A database brought to a version from 3 and one created at that version hold the same
  // objects; only the two columns added at 4 stand elsewhere in their tables' texts.
  const std::set<std::string> step4 = {"agent_runs", "agent_session_state"};
  for (const char* role : {"workspace", "settings", "combined"}) {
    // Starts at 4 because version 3 has a single set, and (*sets)[1] below needs two.
    for (int64_t version = 4; version <= kCurrentSchemaVersion; ++version) {
      SCOPED_TRACE(Sprintf("%s %d", role, version));
      auto sets = SchemaDirectories(version);
      PLUVO_ASSERT_OK(sets);
      auto fresh = SchemaObjectsAt((*sets)[0], role);
      auto migrated = SchemaObjectsAt((*sets)[1], role);
      PLUVO_ASSERT_OK(fresh);
      PLUVO_ASSERT_OK(migrated);
      EXPECT_EQ(fresh->size(), migrated->size());
      // The settings role holds neither table, so its two lineages have to agree in full; the
      // other roles must differ in exactly these two, and a third name means that a step's edit
      // and the frozen file have parted.
      EXPECT_EQ(Differing(*fresh, *migrated),
                std::string(role) == "settings" ? std::set<std::string>{} : step4);
    }
  }
}

TEST(SchemaSetsTest, SetsStartWithTheMetadataTableAndCombineBothRoles) {
  auto workspace = SchemaObjectsAt("testdata/schema-v12", "workspace");
  auto settings = SchemaObjectsAt("testdata/schema-v12", "settings");
  auto combined = SchemaObjectsAt("testdata/schema-v12", "combined");
  ASSERT_TRUE(workspace.ok() && settings.ok() && combined.ok());
  for (const auto* set : {&*workspace, &*settings, &*combined}) {
    EXPECT_EQ(set->front().name, "schema_metadata");
  }
  // Each part brings its own metadata table and the combined set keeps one, hence the minus 1.
  // Parts of 251 and 34 objects, for example, would combine to 284.
  EXPECT_EQ(combined->size(), workspace->size() + settings->size() - 1);
  EXPECT_EQ((*combined)[1].name, (*workspace)[1].name);
  EXPECT_EQ(combined->back().name, settings->back().name);
}

TEST(SchemaSetsTest, TheCurrentSetHasEveryObjectOfTheCurrentFiles) {
  auto workspace = SchemaObjectsAt("schema", "workspace");
  auto settings = SchemaObjectsAt("schema", "settings");
  ASSERT_TRUE(workspace.ok() && settings.ok());
  // The 1 is the metadata table, counted apart from the objects of the schema files. A table or
  // index added to them changes the second number, which then has to be raised here.
  EXPECT_EQ(workspace->size(), 1u + 250u);
  EXPECT_EQ(settings->size(), 1u + 33u);
}

TEST(SchemaSetsTest, FrozenDataFilesHoldTheirObjects) {
  struct Case {
    const char* file;
    size_t count;
  };
  for (const Case& c : std::vector<Case>{{"testdata/schema-v10-feishu.json", 14},
                                         {"testdata/generation-cost-v13.json", 3},
                                         {"testdata/library-v19.json", 24},
                                         {"testdata/schema-v4-migration.json", 2}}) {
    auto objects = FrozenObjects(c.file);
    PLUVO_ASSERT_OK(objects) << c.file << ": " << objects.error().Message();
    EXPECT_EQ(objects->size(), c.count) << c.file;
  }
  auto library = LibrarySchema19();
  PLUVO_ASSERT_OK(library);
  EXPECT_EQ(library->front().name, "library_assets");
  EXPECT_EQ(library->back().name, "library_record_hash");
}

TEST(SchemaSetsTest, AcceptedSetsOfEachVersion) {
  struct Case {
    int64_t version;
    std::vector<std::string> sets;
  };
  // The fresh set stands first and the migrated one second. Shared names show the steps that
  // changed data only: 5 repeats migrated-v4, 7 and 8 repeat migrated-v6, and 12 repeats
  // migrated-v11.
  const std::vector<Case> cases = {
      {3, {"testdata/schema-v3"}},
      {4, {"testdata/schema-v5", "migrated-v4"}},
      {5, {"testdata/schema-v5", "migrated-v4"}},
      {7, {"testdata/schema-v7", "migrated-v6"}},
      {8, {"testdata/schema-v8", "migrated-v6"}},
      {9, {"testdata/schema-v9", "migrated-v9"}},
      {12, {"testdata/schema-v12", "migrated-v11"}},
      {13, {"testdata/schema-v13", "migrated-v13"}},
      {24, {"testdata/schema-v24", "migrated-v24"}},
      {25, {"testdata/schema-v25", "migrated-v25"}},
      {26, {"testdata/schema-v26", "migrated-v26"}},
      {27, {"testdata/schema-v27", "migrated-v27"}},
      {28, {"testdata/schema-v28", "migrated-v28"}},
      {29, {"testdata/schema-v29", "migrated-v29"}},
      {kCurrentSchemaVersion, {"schema", Sprintf("migrated-v%d", kCurrentSchemaVersion)}},
  };
  for (const Case& c : cases) {
    auto sets = SchemaDirectories(c.version);
    PLUVO_ASSERT_OK(sets) << c.version;
    EXPECT_EQ(*sets, c.sets) << c.version;
  }
  // One below the first source version, one above the current, and zero. The braces around 2 and 0
  // give the list a single type, without which the loop's type could not be deduced.
  for (int64_t version : {int64_t{2}, kCurrentSchemaVersion + 1, int64_t{0}}) {
    auto sets = SchemaDirectories(version);
    ASSERT_FALSE(sets.ok());
    EXPECT_EQ(sets.error().Message(),
              Sprintf("unsupported database version %d; original data preserved", version));
  }
}

TEST(SchemaSetsTest, RefusesUnknownSetsAndRoles) {
  // A later version is not migrated to, and the current one has no frozen copy.
  const std::string later = Sprintf("migrated-v%d", kCurrentSchemaVersion + 1);
  const std::string frozen_current = Sprintf("testdata/schema-v%d", kCurrentSchemaVersion);
  // Each name fails for its own reason: step 5 changes data only, 3 is the start of the replay and
  // not a result, 4 has no frozen schema, 07 is not the plain spelling of 7, and the legacy
  // numbers lie outside 21 to 24.
  for (const std::string& set :
       {std::string("migrated-v5"), std::string("migrated-v3"), later, std::string("migrated-vx"),
        std::string("testdata/schema-v4"), frozen_current, std::string("testdata/schema-v07"),
        std::string("legacy-web/v25"), std::string("legacy-migrated-v20"),
        std::string("nothing")}) {
    EXPECT_FALSE(SchemaObjectsAt(set, "workspace").ok()) << set;
  }
  // The set names are valid here, so the refusal has to come from the role; an empty role is as
  // unknown as a misspelt one.
  EXPECT_FALSE(SchemaObjectsAt("testdata/schema-v9", "other").ok());
  EXPECT_FALSE(SchemaObjectsAt("migrated-v9", "").ok());
}

// What SQLite itself stores after ALTER TABLE ... ADD COLUMN.
std::string SQLiteAddColumn(const std::string& create, const std::string& table,
                            const std::string& definition) {
  sqlite3* db = nullptr;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not compile
  // in a function that returns a string.
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::string sql = create + "; ALTER TABLE " + table + " ADD COLUMN " + definition + ";";
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_stmt* stmt = nullptr;
  // sqlite_master holds the CREATE text as SQLite rewrote it for the ALTER, which makes SQLite
  // itself the reference for AddColumnText.
  sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = ?", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  // Copied before the finalize, which ends the life of the column's text; the statement in turn
  // has to go before the close, which would otherwise be refused as busy.
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

TEST(SchemaTextTest, AddColumnTextPlacesTheColumnWhereSQLiteDoes) {
  const std::string def = "owner_account_id TEXT NOT NULL DEFAULT ''";
  // Each text names its table t, however quoted, since the lookup goes by that name. In the first,
  // the comma within "a,b" is quoted text and is passed over, so the column goes before the comma
  // ahead of PRIMARY KEY.
  const std::vector<std::string> creates = {
      // The primary key clause after the columns.
      "CREATE TABLE `t` (`id` text NOT NULL,`name` text NOT NULL DEFAULT \"a,b\",PRIMARY KEY "
      "(`id`))",
      // No table constraint at all.
      "CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(id)) > 0), created_at "
      "datetime NOT NULL)",
      // A CHECK constraint first; parentheses and commas inside columns and strings.
      "CREATE TABLE t (id text NOT NULL PRIMARY KEY, kind text NOT NULL DEFAULT 'x, CHECK (y)', "
      "v text GENERATED ALWAYS AS (CASE WHEN kind = 'a' THEN 'b' ELSE kind END) VIRTUAL, "
      "CHECK ((kind = 'a') OR (kind = 'b, c')))",
      // A named constraint first.
      "CREATE TABLE \"t\" (a INTEGER, [b,c] TEXT, CONSTRAINT pk PRIMARY KEY (a), FOREIGN KEY (a) "
      "REFERENCES u(a))",
      // Lower-case keywords.
      "CREATE TABLE t (a INTEGER, b TEXT, unique (a, b))",
  };
  for (const std::string& create : creates) {
    auto edited = AddColumnText(create, def);
    PLUVO_ASSERT_OK(edited) << create;
    EXPECT_EQ(*edited, SQLiteAddColumn(create, "t", def)) << create;
  }
  EXPECT_FALSE(AddColumnText("CREATE INDEX i ON t(a)", def).ok());
}

TEST(SchemaTextTest, FlowResourceDDL9WidensTheCheckAndQuotesTheName) {
  const std::string check1 = "COALESCE(json_extract(definition_json,'$.schemaVersion') = 1, 0)";
  const std::string check12 =
      "COALESCE(json_extract(definition_json,'$.schemaVersion') IN (1,2), 0)";
  struct Case {
    std::string in;
    std::string out;
  };
  // The first case has the check twice and expects only the first widened; the third has none, so
  // the name alone gets quotes, and the fourth comes out as it went in.
  const std::vector<Case> cases = {
      {"CREATE TABLE workflow_flow_runs (d text CHECK (" + check1 + "), e CHECK (" + check1 + "))",
       "CREATE TABLE \"workflow_flow_runs\" (d text CHECK (" + check12 + "), e CHECK (" + check1 +
           "))"},
      {"CREATE TABLE `workflow_flow_runs` (d text CHECK (" + check1 + "))",
       "CREATE TABLE \"workflow_flow_runs\" (d text CHECK (" + check12 + "))"},
      {"CREATE TABLE workflow_flow_runs(d text)", "CREATE TABLE \"workflow_flow_runs\"(d text)"},
      {"CREATE TABLE \"workflow_flow_runs\" (d text)",
       "CREATE TABLE \"workflow_flow_runs\" (d text)"},
      // Another table's name that starts with this one is left alone.
      {"CREATE TABLE workflow_flow_runs_x (d text)", "CREATE TABLE workflow_flow_runs_x (d text)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FlowResourceDDL9(c.in, "workflow_flow_runs"), c.out);
}

TEST(SchemaTextTest, LibraryReferences19PointsAssetReferencesAtTheLibrary) {
  // Both quoting styles are covered, and the longer names assets_x and assets_y must stay, so a
  // search for the bare word would fail here.
  EXPECT_EQ(LibraryReferences19("a REFERENCES `assets`(`id`), b REFERENCES assets(id), c "
                                "REFERENCES assets_x(id), REFERENCES `assets_y`(`id`)"),
            "a REFERENCES `library_assets`(`id`), b REFERENCES library_assets(id), c REFERENCES "
            "assets_x(id), REFERENCES `assets_y`(`id`)");
}

TEST(StepRegistryTest, StepsAreContiguousFromThreeToTheCurrentVersion) {
  const std::vector<Step>& steps = Steps();
  // Stops the test when a step is missing: a current version of 30 needs 27 steps, from 3 to 4 up
  // to 29 to 30. Raising the version without a new line in schema_steps.inc fails here.
  ASSERT_EQ(steps.size(), static_cast<size_t>(kCurrentSchemaVersion - 3));
  int64_t version = 3;
  // Carries the end of one step into the next as its expected start, so a gap, a repeat or a swap
  // of two lines shows at once.
  for (const Step& step : steps) {
    EXPECT_EQ(step.from, version);
    EXPECT_EQ(step.to, version + 1);
    EXPECT_NE(step.apply, nullptr);
    version = step.to;
  }
  EXPECT_EQ(version, kCurrentSchemaVersion);
}

}  // namespace
}  // namespace pluvo::repository::migrations
