// Creation and validation of the current schema on real SQLite files: an empty file gets
// the schema of its role at the current version, a second creation changes nothing, and a file
// whose structure, role or version is not the expected one is refused and left byte for
// byte as it was.
#include "services/server/internal/repository/schema_create.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/sqlite_driver.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/schema_validate.h"
#include "services/server/internal/repository/sqlite_connection.h"
#include "services/server/internal/repository/testing/schema_db.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository {
namespace {

// The refusal of a file at the current version whose structure is not that of the role.
std::string StructureMessage(std::string_view role) {
  return Sprintf("unsupported database structure for %s version %d; original data preserved", role,
                 kCurrentSchemaVersion);
}

// Covers the main file only. Connections must be closed before this is called, or changes still
// held in a side file such as a WAL would be missed.
std::string FileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return crypto::Sha256Hex(bytes.str());
}

// Runs statements on the file through a plain SQLite connection of its own, as another
// program would, and closes it so that everything is in the main file.
void Tamper(const std::string& path, const std::string& sql) {
  // sqlite3_open creates a file that does not exist yet, which the version test relies on to build
  // its files from nothing.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // The text is copied before SQLite's buffer is freed; message stays null when the statements
  // succeed, and sqlite3_free accepts null. The result code is checked only after the close, so a
  // failed statement does not leave the file open.
  std::string text = message ? message : "";
  sqlite3_free(message);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// A pool on the file without the version gate of the ordinary open, for files the
// ordinary open refuses.
std::shared_ptr<sqldb::DB> RawPool(const std::string& path) {
  auto dsn = SQLiteConnectionString(path);
  PLUVO_EXPECT_OK(dsn);
  auto driver = sqldb::NewSQLiteDriver(*dsn);
  PLUVO_EXPECT_OK(driver);
  return sqldb::DB::Open(std::move(*driver), {.max_open = 1, .max_idle = 1});
}

int64_t UserVersion(const Context& ctx, sqldb::Handle& db) {
  auto v = db.Get<int64_t>(ctx, "PRAGMA user_version");
  PLUVO_EXPECT_OK(v);
  // 0 is the real answer for a fresh file, so a failed read is reported as -1.
  return v.ok() ? *v : -1;
}

// A catalog of hand-made sets, the way the migration machinery offers sets of its own.
class FakeCatalog final : public SchemaCatalog {
 public:
  std::vector<std::string> directories;
  std::map<std::string, std::vector<SchemaObject>> sets;

  // The version is ignored: a test decides by filling directories which sets are tried, and in
  // which order.
  Result<std::vector<std::string>> Directories(int64_t) const override { return directories; }
  Result<std::vector<SchemaObject>> ObjectsAt(std::string_view set,
                                              std::string_view) const override {
    // The role is ignored as well, so a set holds the same objects whichever role is asked for.
    auto found = sets.find(std::string(set));
    if (found == sets.end()) return Errorf("unknown schema set %q", set);
    return found->second;
  }
};

class SchemaCreateTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "app.db") { return dir_.path() + "/" + name; }

  // A closed file with the current schema of the role.
  void CreateFile(const std::string& path, std::string_view role) {
    auto db = testing::CreateSchemaDB(ctx_, path, role);
    PLUVO_ASSERT_OK(db);
    PLUVO_ASSERT_OK((*db)->Close());
  }

  // Opens the file, runs check on it and closes it again.
  Error OpenAnd(const std::string& path, const std::function<Error(sqldb::DB&)>& check) {
    // A failed open comes back the same way as a failed check, so tests can compare one error. The
    // result of check is kept until the file is closed, because callers take a digest of the file
    // right afterwards.
    auto db = OpenSQLite(ctx_, path);
    if (!db.ok()) return db.error();
    Error err = check(**db);
    PLUVO_EXPECT_OK((*db)->Close());
    return err;
  }

  sqldb::testing::TempDir dir_;
  Context ctx_;
};

TEST_F(SchemaCreateTest, EmptyFileEndsAtTheCurrentVersionWithTheSchemaOfItsRole) {
  struct Case {
    const char* role;
    size_t objects;  // the metadata table and the objects of the role's files
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The leading 1 is the metadata table, which a combined file holds once: 1 + 250 + 33 = 284
  // objects, and not 251 + 34 = 285.
  const std::vector<Case> cases = {
      {"workspace",
       1 + 250,
       {"projects", "generation_tasks", "generation_task_stream_pieces", "feishu_actions"},
       {"packs"}},
      {"settings", 1 + 33, {"api_keys", "packs", "account_generation_preferences"}, {"projects"}},
      {"combined", 1 + 250 + 33, {"projects", "feishu_actions", "api_keys", "packs"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    const std::string path = Path(std::string(c.role) + ".db");
    auto created = testing::CreateSchemaDB(ctx_, path, c.role);
    PLUVO_ASSERT_OK(created);
    sqldb::DB& db = **created;
    EXPECT_EQ(UserVersion(ctx_, db), kCurrentSchemaVersion);
    // Joining both columns gives one string per row, such as "1:workspace", so a single comparison
    // covers the key, the role and the number of rows.
    auto metadata =
        db.Select<std::string>(ctx_, "SELECT singleton || ':' || role FROM schema_metadata");
    PLUVO_ASSERT_OK(metadata);
    EXPECT_EQ(*metadata, std::vector<std::string>{std::string("1:") + c.role});

    auto structure = ReadSchemaStructure(ctx_, db);
    PLUVO_ASSERT_OK(structure);
    EXPECT_EQ(structure->size(), c.objects);
    for (const std::string& name : c.present) EXPECT_EQ(structure->count(name), 1u) << name;
    for (const std::string& name : c.absent) EXPECT_EQ(structure->count(name), 0u) << name;
    auto objects = CurrentSchemaCatalog().ObjectsAt("schema", c.role);
    PLUVO_ASSERT_OK(objects);
    // The count and the sample names above would miss an object whose text differs; this compares
    // the structure with the set itself.
    EXPECT_TRUE(SchemaStructureMatches(*structure, *objects));
    PLUVO_EXPECT_OK(ValidateSchema(ctx_, db, c.role, kCurrentSchemaVersion));
    PLUVO_ASSERT_OK(db.Close());
  }
}

TEST_F(SchemaCreateTest, CreatingTwiceChangesNothing) {
  CreateFile(Path(), "workspace");
  const std::string before = FileDigest(Path());
  for (int i = 0; i < 2; ++i) {
    Error err = OpenAnd(Path(), [&](sqldb::DB& db) { return EnsureWorkspaceSchema(ctx_, db); });
    PLUVO_ASSERT_OK(err);
  }
  // On a file at the current version EnsureWorkspaceSchema only validates, so even its bytes must
  // stay the same.
  EXPECT_EQ(FileDigest(Path()), before);

  CreateFile(Path("settings.db"), "settings");
  // Both calls run on one open handle, which shows that the first leaves no transaction behind
  // that would disturb the second.
  Error err = OpenAnd(Path("settings.db"), [&](sqldb::DB& db) {
    PLUVO_TRY(EnsureSettingsRepositorySchemas(ctx_, db));
    return EnsureSettingsRepositorySchemas(ctx_, db);
  });
  PLUVO_EXPECT_OK(err);
}

TEST_F(SchemaCreateTest, ChangedStructuresAreRefusedAndTheFileStaysUnchanged) {
  struct Case {
    const char* name;
    std::string tamper;
  };
  // The version and the stored role stay correct in every case, so only the comparison of
  // structures can refuse the file.
  const std::vector<Case> cases = {
      {"a dropped index", "DROP INDEX generation_tasks_recovery_order"},
      {"an extra index", "CREATE INDEX extra_idx ON projects(name)"},
      {"an extra table", "CREATE TABLE extra (id TEXT)"},
      {"an extra view", "CREATE VIEW extra_view AS SELECT id FROM projects"},
      {"a dropped trigger", "DROP TRIGGER agent_session_control_identity"},
      {"an added column", "ALTER TABLE feishu_bindings ADD COLUMN note TEXT"},
      {"a renamed column", "ALTER TABLE feishu_inbox RENAME COLUMN run_id TO run"},
      // One character of a CHECK differs ('expires' for 'expired').
      {"a table text differing in one character",
       "DROP TABLE feishu_actions; CREATE TABLE feishu_actions (token_hash TEXT NOT NULL PRIMARY "
       "KEY, delivery_id TEXT NOT NULL, account_id TEXT NOT NULL, tenant_key TEXT NOT NULL, "
       "chat_id TEXT NOT NULL, sender_open_id TEXT NOT NULL, project_id TEXT NOT NULL, "
       "binding_revision INTEGER NOT NULL, session_id TEXT NOT NULL, run_id TEXT NOT NULL, kind "
       "TEXT NOT NULL, request_id TEXT NOT NULL, action_id TEXT NOT NULL, input_values BLOB, "
       "expires_at DATETIME NOT NULL, state TEXT NOT NULL CHECK (state IN "
       "('pending','resolving','resolved','expires'))); CREATE INDEX feishu_actions_delivery_idx "
       "ON feishu_actions(delivery_id, state)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in cases makes the name, t0.db to t7.db, so each case starts from a fresh file.
    const std::string path = Path(std::string("t") + std::to_string(&c - cases.data()) + ".db");
    CreateFile(path, "workspace");
    Tamper(path, c.tamper);
    // Taken after the tampering: the digest at the end proves that the refusal neither repaired
    // nor otherwise rewrote the changed file.
    const std::string before = FileDigest(path);
    Error ensured = OpenAnd(path, [&](sqldb::DB& db) { return EnsureWorkspaceSchema(ctx_, db); });
    EXPECT_EQ(ensured.Message(), StructureMessage("workspace"));
    EXPECT_TRUE(Is(ensured, ErrUnsupportedDatabaseStructure()));
    // Ensuring and validating must refuse alike, since EnsureSchema hands a file of the current
    // version to ValidateSchema.
    Error validated = OpenAnd(path, [&](sqldb::DB& db) {
      return ValidateSchema(ctx_, db, "workspace", kCurrentSchemaVersion);
    });
    EXPECT_EQ(validated.Message(), StructureMessage("workspace"));
    EXPECT_EQ(FileDigest(path), before);
  }
}

TEST_F(SchemaCreateTest, WhiteSpaceAroundStoredTextIsAccepted) {
  CreateFile(Path(), "workspace");
  // SQLite wants a stored text to start with CREATE, but keeps anything after its end.
  Tamper(Path(),
         "PRAGMA writable_schema = ON;"
         "UPDATE sqlite_master SET sql = sql || '  ' || char(10) WHERE name IN "
         "('projects_category_idx', 'feishu_inbox');"
         "PRAGMA writable_schema = OFF;");
  Error err = OpenAnd(Path(), [&](sqldb::DB& db) -> Error {
    auto stored =
        db.Get<std::string>(ctx_, "SELECT sql FROM sqlite_master WHERE name = 'feishu_inbox'");
    // Makes sure the edit of sqlite_master took effect: the closing parenthesis, two blanks and
    // char(10). Without this the test could pass on an unchanged text.
    EXPECT_TRUE(stored.ok() && strings::HasSuffix(*stored, ")  \n")) << "tampered";
    return EnsureWorkspaceSchema(ctx_, db);
  });
  PLUVO_EXPECT_OK(err);

  // Blanks around the texts of a set are no difference either.
  auto objects = CurrentSchemaCatalog().ObjectsAt("schema", "workspace");
  PLUVO_ASSERT_OK(objects);
  for (SchemaObject& o : *objects) o.sql = "\n  " + o.sql + "\t";
  // The padded set is the only one this catalog offers, so acceptance cannot come from the
  // ordinary set.
  FakeCatalog catalog;
  catalog.directories = {"padded"};
  catalog.sets["padded"] = *objects;
  err = OpenAnd(Path(),
                [&](sqldb::DB& db) { return ValidateSchema(ctx_, db, "workspace", 25, catalog); });
  PLUVO_EXPECT_OK(err);
}

TEST_F(SchemaCreateTest, RolesMustMatch) {
  CreateFile(Path("combined.db"), "combined");
  CreateFile(Path("settings.db"), "settings");
  CreateFile(Path("relabelled.db"), "workspace");
  // Only the label changes. The tables are still those of a workspace, so the structure matches
  // and the role check has to refuse the file.
  Tamper(Path("relabelled.db"), "UPDATE schema_metadata SET role = 'settings'");
  struct Case {
    const char* file;
    const char* role;
    std::string message;
  };
  // In the first three cases the stored role differs from the one asked for as well, yet the
  // structure message is expected: the structure is judged before the role. Only the relabelled
  // file, whose structure fits, gets as far as the role message.
  const std::vector<Case> cases = {
      // The combined file holds the settings tables too.
      {"combined.db", "workspace", StructureMessage("workspace")},
      {"combined.db", "settings", StructureMessage("settings")},
      {"settings.db", "combined", StructureMessage("combined")},
      {"relabelled.db", "workspace",
       "unsupported database role \"settings\"; expected \"workspace\"; original data "
       "preserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.role);
    const std::string before = FileDigest(Path(c.file));
    Error err =
        OpenAnd(Path(c.file), [&](sqldb::DB& db) { return EnsureSchema(ctx_, db, c.role); });
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(FileDigest(Path(c.file)), before);
  }
  Error err = OpenAnd(Path("relabelled.db"), [&](sqldb::DB& db) {
    return ValidateSchema(ctx_, db, "workspace", kCurrentSchemaVersion);
  });
  EXPECT_TRUE(Is(err, ErrUnsupportedDatabaseRole())) << err.Message();
  err = OpenAnd(Path("combined.db"),
                [&](sqldb::DB& db) { return EnsureSchema(ctx_, db, "combined"); });
  PLUVO_EXPECT_OK(err);
  // An unknown role fails in CheckDatabaseRole, before any set is looked up or a transaction
  // begins.
  err = OpenAnd(Path("combined.db"), [&](sqldb::DB& db) { return EnsureSchema(ctx_, db, "both"); });
  EXPECT_EQ(err.Message(), "unknown database role \"both\"");
}

TEST_F(SchemaCreateTest, OtherVersionsAreLeftToTheMigration) {
  struct Case {
    const char* name;
    std::string setup;
    int64_t version;
  };
  // Together the cases cover both halves of the emptiness test in EnsureInTransaction: objects at
  // version 0, objects with an earlier version, and a later version with no objects at all.
  const std::vector<Case> cases = {
      {"tables without a version", "CREATE TABLE projects (id TEXT)", 0},
      {"an earlier version",
       Sprintf("CREATE TABLE projects (id TEXT); PRAGMA user_version = %d",
               kCurrentSchemaVersion - 1),
       kCurrentSchemaVersion - 1},
      {"a later version without tables",
       Sprintf("PRAGMA user_version = %d", kCurrentSchemaVersion + 1), kCurrentSchemaVersion + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("v") + std::to_string(c.version) + ".db");
    // The path does not exist yet; Tamper creates the file, so it holds nothing but what the setup
    // wrote.
    Tamper(path, c.setup);
    const std::string before = FileDigest(path);
    std::shared_ptr<sqldb::DB> db = RawPool(path);
    Error err = EnsureWorkspaceSchema(ctx_, *db);
    EXPECT_EQ(err.Message(), Sprintf("database version %d requires automatic migration through "
                                     "database resources; original data preserved",
                                     c.version));
    EXPECT_TRUE(Is(err, ErrSchemaRequiresMigration()));
    EXPECT_EQ(UserVersion(ctx_, *db), c.version);
    // Closed before the digest, so that the comparison sees the complete main file.
    PLUVO_ASSERT_OK(db->Close());
    EXPECT_EQ(FileDigest(path), before);
  }
  // The current catalog accepts exactly one version, so its direct neighbours on both sides fail
  // as well as a much older one.
  for (int64_t version : {int64_t{2}, kCurrentSchemaVersion - 1, kCurrentSchemaVersion + 1}) {
    auto sets = CurrentSchemaCatalog().Directories(version);
    ASSERT_FALSE(sets.ok());
    EXPECT_EQ(sets.error().Message(),
              Sprintf("unsupported database version %d; original data preserved", version));
  }
  auto sets = CurrentSchemaCatalog().Directories(kCurrentSchemaVersion);
  PLUVO_ASSERT_OK(sets);
  EXPECT_EQ(*sets, std::vector<std::string>{"schema"});
}

TEST_F(SchemaCreateTest, CreationIsAllOrNothing) {
  FakeCatalog catalog;
  // The set has to be called "schema", since EnsureSchema asks the catalog for kCurrentSchemaSet.
  // The last index names a column that table a does not have, so it fails after the three objects
  // before it were created.
  catalog.sets["schema"] = {
      {std::string(kSchemaMetadataName), std::string(kSchemaMetadataSQL)},
      {"a", "CREATE TABLE a (id TEXT)"},
      {"a_idx", "CREATE INDEX a_idx ON a(id)"},
      {"broken_idx", "CREATE INDEX broken_idx ON a(missing)"},
  };
  std::shared_ptr<sqldb::DB> db = RawPool(Path());
  Error err = EnsureSchema(ctx_, *db, "workspace", catalog);
  // The prefix names the object that failed; the rest of the message is SQLite's own text and is
  // not compared.
  EXPECT_TRUE(strings::HasPrefix(err.Message(), "creating broken_idx: ")) << err.Message();
  auto objects = ReadSchemaStructure(ctx_, *db);
  PLUVO_ASSERT_OK(objects);
  // Table a, its index and the metadata table had been created inside the transaction, so an empty
  // structure shows that they were rolled back.
  EXPECT_TRUE(objects->empty()) << "the file stays empty";
  EXPECT_EQ(UserVersion(ctx_, *db), 0);

  // Without the broken index the same set is created, and a second set of the version
  // that the file matches is accepted as well as the first.
  catalog.sets["schema"].pop_back();
  // Works on the same pool because the rollback left version 0 and no objects, so the creation
  // branch is taken again.
  PLUVO_ASSERT_OK(EnsureSchema(ctx_, *db, "workspace", catalog));
  catalog.sets["other"] = catalog.sets["schema"];
  // Entry 2 is a_idx, after the metadata table and a. The changed sort order is enough to make
  // "other" differ from the file.
  catalog.sets["other"][2].sql = "CREATE INDEX a_idx ON a(id DESC)";
  // "other" is tried first and does not match, so success here means that validation went on to
  // the next set.
  catalog.directories = {"other", "schema"};
  PLUVO_EXPECT_OK(ValidateSchema(ctx_, *db, "workspace", 25, catalog));
  catalog.directories = {"other"};
  EXPECT_TRUE(
      Is(ValidateSchema(ctx_, *db, "workspace", 25, catalog), ErrUnsupportedDatabaseStructure()));
  // A set that cannot be built is an error of its own, not a mismatch.
  catalog.directories = {"missing", "schema"};
  Error missing = ValidateSchema(ctx_, *db, "workspace", 25, catalog);
  // "schema" stands second and would match, but the error for the first set ends the validation.
  EXPECT_EQ(missing.Message(), "unknown schema set \"missing\"");
  // Inside a transaction of the caller, as the migration machinery validates.
  catalog.directories = {"schema"};
  // The sets to try are named in the call here, and the handle is the one of the running
  // transaction.
  Error in_tx = db->Transaction(ctx_, [&](sqldb::Handle& tx) {
    return ValidateSchemaDirectories(ctx_, tx, "workspace", 25, {"other", "schema"}, catalog);
  });
  PLUVO_EXPECT_OK(in_tx);
  PLUVO_ASSERT_OK(db->Close());
}

TEST(SchemaCatalogTest, DirectorySetsFollowTheRole) {
  // Logs each file name the reader is asked for, so the test can check which files a role reads
  // and in which order.
  std::vector<std::string> read;
  auto reader = [&](std::string_view file) -> Result<std::vector<SchemaObject>> {
    read.emplace_back(file);
    if (file == "old/workspace.json") return std::vector<SchemaObject>{{"w", "CREATE TABLE w (x)"}};
    if (file == "old/settings.json") return std::vector<SchemaObject>{{"s", "CREATE TABLE s (x)"}};
    return Errorf("schema file %s is not embedded", file);
  };
  auto names = [](const std::vector<SchemaObject>& objects) {
    std::vector<std::string> out;
    for (const SchemaObject& o : objects) out.push_back(o.name);
    return out;
  };
  const std::map<std::string, std::vector<std::string>> want = {
      {"workspace", {"schema_metadata", "w"}},
      {"settings", {"schema_metadata", "s"}},
      {"combined", {"schema_metadata", "w", "s"}},
  };
  // std::map iterates in key order, which fixes the order of the reads checked below: combined
  // reads two files, then settings and workspace one each.
  for (const auto& [role, objects] : want) {
    auto got = DirectorySchemaObjects("old", role, reader);
    PLUVO_ASSERT_OK(got) << role << ": " << got.error().Message();
    EXPECT_EQ(names(*got), objects) << role;
    EXPECT_EQ((*got)[0].sql, kSchemaMetadataSQL);
  }
  // combined, then settings, then workspace
  EXPECT_EQ(read, (std::vector<std::string>{"old/workspace.json", "old/settings.json",
                                            "old/settings.json", "old/workspace.json"}));

  // The role is checked before the first read, so the message is about the role and not about a
  // file.
  EXPECT_EQ(DirectorySchemaObjects("old", "web", reader).error().Message(),
            "unknown database role \"web\"");
  // An error of the reader comes back unchanged, without the set or role added to it.
  EXPECT_EQ(DirectorySchemaObjects("new", "workspace", reader).error().Message(),
            "schema file new/workspace.json is not embedded");
  // The two texts differ, but the name alone decides: a second "a" is refused whatever its SQL.
  auto twice = [](std::string_view) -> Result<std::vector<SchemaObject>> {
    return std::vector<SchemaObject>{{"a", "CREATE TABLE a (x)"}, {"a", "CREATE TABLE a (y)"}};
  };
  EXPECT_FALSE(DirectorySchemaObjects("dup", "workspace", twice).ok());
  EXPECT_FALSE(CurrentSchemaCatalog().ObjectsAt("migrated-v25", "workspace").ok());

  // The embedded files hold the counts the current schema promises, each name once.
  for (const auto& [file, count] : std::map<std::string, size_t>{{"schema/workspace.json", 250},
                                                                 {"schema/settings.json", 33}}) {
    auto objects = EmbeddedSchemaObjects(file);
    PLUVO_ASSERT_OK(objects) << file;
    EXPECT_EQ(objects->size(), count) << file;
  }
  auto combined = CurrentSchemaCatalog().ObjectsAt("schema", "combined");
  PLUVO_ASSERT_OK(combined);
  // A name shared by the two files would have made ObjectsAt fail, so reaching 284 also shows that
  // workspace and settings have no object name in common.
  EXPECT_EQ(combined->size(), 1u + 250 + 33);
}

}  // namespace
}  // namespace pluvo::repository
