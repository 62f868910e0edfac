// The asset library tables of the workspace schema file (and the older tables kept beside
// them), created into a real SQLite file and checked against what they promise: columns,
// defaults, keys, indexes, checks and cascades.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/schema_file.h"
#include "services/server/internal/repository/testing/schema_db.h"

namespace pluvo::repository {
namespace {

// Every object of the library tables, in file order.
const std::vector<std::string> kLibraryObjects = {
    "library_assets",
    "library_active_scope",
    "library_folder_order",
    "library_record_hash",
    "library_record_location",
    "library_scope_order",
    "library_v19_assets_content_hash_idx",
    "library_v19_assets_kind_idx",
    "library_v19_assets_palette_version_idx",
    "library_v19_assets_project_id_idx",
    "library_v19_assets_source_idx",
    "library_v19_assets_source_url_idx",
    "library_v19_assets_storage_status_idx",
    "library_assets_account_order",
    "library_assets_metadata_queue",
    "library_folders",
    "library_v19_catalog_folder_location",
    "library_v19_idx_asset_catalog_folders_parent_path",
    "library_v19_idx_asset_catalog_folders_scope",
    "library_references",
    "library_v19_catalog_link_owner",
    "library_v19_idx_asset_catalog_links_asset_id",
    "library_v19_idx_asset_catalog_links_scope",
    "library_revisions",
    "library_imports",
    "library_project_assets",
    "library_project_folder_assets",
    "assets",
    "assets_content_hash_idx",
    "assets_kind_idx",
    "assets_palette_version_idx",
    "assets_project_id_idx",
    "assets_source_idx",
    "assets_source_url_idx",
    "assets_storage_status_idx",
    "asset_catalog_records",
    "catalog_folder_order",
    "catalog_hash",
    "catalog_record_location",
    "catalog_scope_order",
    "idx_asset_catalog_records_favorite",
    "idx_asset_catalog_records_kind",
    "idx_asset_catalog_records_status",
    "catalog_created_scope",
    "catalog_created_folder",
    "catalog_updated_scope",
    "catalog_updated_folder",
    "asset_catalog_folders",
    "catalog_folder_location",
    "idx_asset_catalog_folders_parent_path",
    "idx_asset_catalog_folders_scope",
    "asset_catalog_links",
    "catalog_link_owner",
    "idx_asset_catalog_links_asset_id",
    "idx_asset_catalog_links_scope",
    "catalog_link_resource_filter",
    "asset_catalog_scopes",
    "asset_library_uploads",
    "asset_library_projects",
};

// Fixture shared by the tests below. The database handle, the context, Exec and Count come from
// the base class; this class adds the object list read from the schema file and a small set of
// rows. Seed is called by the tests that need rows and not by SetUp, so the tests of the schema
// itself work without it.
class LibraryTablesTest : public testing::SchemaDBTest {
 protected:
  // The schema named here and the file read in SetUp have to belong together, because the first
  // test compares the database with that file text for text.
  LibraryTablesTest() : SchemaDBTest("app.db", "workspace") {}

  // The base set-up runs first. The result is checked before it is dereferenced, since a failed
  // load has no list to copy.
  void SetUp() override {
    SchemaDBTest::SetUp();
    auto objects = EmbeddedSchemaObjects("schema/workspace.json");
    PLUVO_ASSERT_OK(objects);
    objects_ = *objects;
  }

  // Projects p1 and p2; library assets a1 (of p1), a2 (of p2) and a3 (of no project).
  void Seed() {
    // The timestamp is spliced into the SQL without quotes around it, here and in the tests below,
    // so the constant has to be a complete SQL literal already.
    const std::string& t = testing::kT;
    // The projects lead the script because project_id is a foreign key: an asset that names p1 is
    // refused unless p1 exists.
    std::string sql = testing::InsertProjects({"p1", "p2"});
    // The project half of each pair carries its own SQL quotes, so that NULL can stand bare: a1
    // ends up with 'p1' as its project and a3 with a real NULL, not the text 'NULL'. Only the
    // first pair spells out its type; the others take it from there.
    for (auto [id, project] : {std::pair{"a1", "'p1'"}, {"a2", "'p2'"}, {"a3", "NULL"}}) {
      sql += std::string(
                 "INSERT INTO library_assets (id, project_id, kind, filename, mime_type, "
                 "size_bytes, created_at, updated_at) VALUES ('") +
             id + "', " + project + ", 'image', 'x.png', 'image/png', 1, " + t + ", " + t + ");";
    }
    PLUVO_ASSERT_OK(Exec(sql)) << "seeding";
  }

  // The objects of the schema file, in file order.
  std::vector<SchemaObject> objects_;
};

// Checks the schema in two steps: the file lists the library objects as one unbroken run in the
// expected order, and SQLite holds the same statement text for each of them as the file does.
TEST_F(LibraryTablesTest, ObjectsFollowInFileOrderAndAreStoredAsWritten) {
  std::vector<std::string> names;
  bool in_library = false;
  for (const SchemaObject& o : objects_) {
    // Collecting starts at the first library object and then takes whatever follows, wanted or
    // not, up to the length of the expected list. An extra object inside the run therefore shows
    // up in its place and pushes asset_library_projects off the end, while objects before or after
    // the run are of no concern here. Adding a library object means adding its name to the list at
    // the same position.
    if (o.name == kLibraryObjects.front()) in_library = true;
    if (in_library && names.size() < kLibraryObjects.size()) names.push_back(o.name);
  }
  EXPECT_EQ(names, kLibraryObjects);

  std::map<std::string, std::string> stored;
  // SQLite keeps its own entries under the sqlite_ prefix, such as the automatic indexes behind
  // primary keys and unique constraints. Those have a NULL sql and no counterpart in the schema
  // file, so they are filtered out. Tables and indexes share one namespace in SQLite, which lets
  // the name alone serve as the map key.
  Error err =
      db_->ForEach(ctx_, "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'",
                   [&](const sqldb::Row& row) -> Error {
                     std::string name, sql;
                     PLUVO_TRY(row.Scan(&name, &sql));
                     // Surrounding white space is dropped on both sides of the comparison; inside
                     // the statement even a changed space or line break counts as a difference.
                     stored[name] = std::string(strings::TrimSpace(sql));
                     return Error();
                   });
  PLUVO_ASSERT_OK(err);
  std::set<std::string> wanted(kLibraryObjects.begin(), kLibraryObjects.end());
  for (const SchemaObject& o : objects_) {
    if (!wanted.count(o.name)) continue;
    // This has to come before the lookup below: operator[] on an absent name would insert an empty
    // string and report a missing object as a difference in text.
    ASSERT_TRUE(stored.count(o.name)) << o.name << " missing from the database";
    EXPECT_EQ(stored[o.name], strings::TrimSpace(o.sql)) << o.name;
  }
}

// Compares whole column lists, so the order of the columns counts as well as their properties. An
// empty fourth field is a default of the empty string, unlike ~: content_hash:text:1::0 may be
// left out of an insert, while kind:text:1:~:0 is NOT NULL without a default and must be given.
TEST_F(LibraryTablesTest, ColumnsKeysAndDefaults) {
  // name:type:not-null:default (~ for none):position in the primary key
  const std::vector<std::string> asset_columns = {
      "id:text:1:~:1",
      "project_id:text:0:~:0",
      "kind:text:1:~:0",
      "content_hash:text:1::0",
      "filename:text:1:~:0",
      "mime_type:text:1:~:0",
      "size_bytes:integer:1:~:0",
      "rel_path:text:1::0",
      "url:text:1::0",
      "poster_rel_path:text:1::0",
      "poster_url:text:1::0",
      "width:integer:1:0:0",
      "height:integer:1:0:0",
      "duration_seconds:real:1:0:0",
      "palette_color:text:1::0",
      "palette_version:integer:1:0:0",
      "source:text:1::0",
      "source_url:text:1::0",
      "metadata_status:text:1::0",
      "storage_status:text:1:ready:0",
      "created_at:datetime:1:~:0",
      "updated_at:datetime:1:~:0",
  };
  // library_assets starts with the same 22 columns as the older assets table and goes on with ten
  // of its own, 32 in all. A change to the shared list is thus expected of both tables; a column
  // that only library_assets gains belongs in the loop below, at the place where the schema
  // declares it.
  std::vector<std::string> library_asset_columns = asset_columns;
  for (const char* c : {"scope:text:1::0", "location_key:text:1::0", "revision:integer:1:1:0",
                        "folder_id:text:1::0", "status:text:1:ready:0", "payload:text:1:{}:0",
                        "created_at_sort:text:1::0", "updated_at_sort:text:1::0",
                        "archived:numeric:1:0:0", "owner_account_id:text:1::0"}) {
    library_asset_columns.push_back(c);
  }
  // Shared by library_folders and asset_catalog_folders. The id is marked NOT NULL besides being
  // the key, which matters in SQLite: an ordinary table with a text primary key would otherwise
  // accept NULL ids.
  const std::vector<std::string> folder_columns = {
      "id:text:1:~:1",          "scope:text:0:~:0",       "location_key:text:0:~:0",
      "revision:integer:0:~:0", "parent_path:text:0:~:0", "payload:text:0:~:0"};
  // Shared by library_references and asset_catalog_links. The last field is the position within
  // the key, not within the table: id stands third here and still has 1.
  const std::vector<std::string> link_columns = {
      "removed:numeric:1:0:0",  "resource_type:text:1::0", "id:text:1:~:1",
      "scope:text:0:~:0",       "kind:text:0:~:0",         "owner_id:text:0:~:0",
      "revision:integer:0:~:0", "asset_id:text:0:~:0",     "resolved:numeric:0:~:0",
      "payload:text:0:~:0"};
  const std::vector<std::string> scope_columns = {"scope:text:1:~:1", "revision:integer:0:~:0"};
  // Shared by library_imports and asset_library_uploads. Unique constraints and foreign keys do
  // not appear in this notation; BadRowsAreRefused covers those on asset_id.
  const std::vector<std::string> import_columns = {
      "operation_id:text:1:~:1", "asset_id:text:1:~:0", "request_hash:text:1:~:0",
      "project_id:text:1::0", "created_at:datetime:1:~:0"};
  // The two assignment tables have a key of two columns, project_id at position 1 and asset_id at
  // position 2, so an asset may belong to several projects but only once to each. The folder_id of
  // library_project_assets is outside the key.
  const std::map<std::string, std::vector<std::string>> want = {
      {"library_assets", library_asset_columns},
      {"library_folders", folder_columns},
      {"library_references", link_columns},
      {"library_revisions",
       {"scope:text:1:~:1", "revision:integer:0:~:0", "metadata_revisions:integer:1:0:0"}},
      {"library_imports", import_columns},
      {"library_project_assets",
       {"project_id:text:1:~:1", "asset_id:text:1:~:2", "created_at:datetime:1:~:0",
        "folder_id:text:1::0"}},
      {"assets", asset_columns},
      {"asset_catalog_records",
       {"created_at_sort:text:1::0", "updated_at_sort:text:1::0", "id:text:1:~:1",
        "scope:text:1:~:0", "location_key:text:0:~:0", "revision:integer:0:~:0",
        "folder_id:text:0:~:0", "kind:text:0:~:0", "filename:text:0:~:0", "favorite:numeric:0:~:0",
        "status:text:0:~:0", "content_hash:text:0:~:0", "payload:text:1:~:0"}},
      {"asset_catalog_folders", folder_columns},
      {"asset_catalog_links", link_columns},
      {"asset_catalog_scopes", scope_columns},
      {"asset_library_uploads", import_columns},
      {"asset_library_projects",
       {"project_id:text:1:~:1", "asset_id:text:1:~:2", "created_at:datetime:1:~:0"}},
  };
  for (const auto& [table, columns] : want) {
    EXPECT_EQ(testing::ColumnsWithKeys(ctx_, *db_, table), columns) << table;
  }
}

// The order of the columns is part of the expectation, because an index serves lookups by its
// leading columns: scope,folder_id,id helps a query on scope, or on scope and folder_id, but not
// one on folder_id alone. No entry ends in unique or partial, so an index that turned into either
// would fail here.
TEST_F(LibraryTablesTest, IndexColumnsAndUniqueness) {
  // columns ("-" for descending), then " unique" and " partial" where declared
  const std::map<std::string, std::string> want = {
      {"library_active_scope", "scope,archived,status"},
      {"library_folder_order", "scope,folder_id,id"},
      {"library_record_hash", "scope,content_hash"},
      {"library_record_location", "scope,location_key"},
      {"library_scope_order", "scope,id"},
      {"library_v19_assets_content_hash_idx", "content_hash"},
      {"library_v19_assets_kind_idx", "kind"},
      {"library_v19_assets_palette_version_idx", "palette_version"},
      {"library_v19_assets_project_id_idx", "project_id"},
      {"library_v19_assets_source_idx", "source"},
      {"library_v19_assets_source_url_idx", "source_url"},
      {"library_v19_assets_storage_status_idx", "storage_status"},
      {"library_assets_account_order", "owner_account_id,scope,status,created_at_sort,id"},
      {"library_assets_metadata_queue",
       "metadata_status,storage_status,archived,status,created_at_sort,id"},
      {"library_v19_catalog_folder_location", "scope,location_key"},
      {"library_v19_idx_asset_catalog_folders_parent_path", "parent_path"},
      {"library_v19_idx_asset_catalog_folders_scope", "scope"},
      {"library_v19_catalog_link_owner", "scope,kind,owner_id"},
      {"library_v19_idx_asset_catalog_links_asset_id", "asset_id"},
      {"library_v19_idx_asset_catalog_links_scope", "scope"},
      {"library_project_folder_assets", "project_id,folder_id,asset_id"},
      {"assets_content_hash_idx", "content_hash"},
      {"assets_kind_idx", "kind"},
      {"assets_palette_version_idx", "palette_version"},
      {"assets_project_id_idx", "project_id"},
      {"assets_source_idx", "source"},
      {"assets_source_url_idx", "source_url"},
      {"assets_storage_status_idx", "storage_status"},
      {"catalog_folder_order", "scope,folder_id,id"},
      {"catalog_hash", "scope,content_hash"},
      {"catalog_record_location", "scope,location_key"},
      {"catalog_scope_order", "scope,id"},
      {"idx_asset_catalog_records_favorite", "favorite"},
      {"idx_asset_catalog_records_kind", "kind"},
      {"idx_asset_catalog_records_status", "status"},
      {"catalog_created_scope", "scope,-created_at_sort,id"},
      {"catalog_created_folder", "scope,folder_id,-created_at_sort,id"},
      {"catalog_updated_scope", "scope,-updated_at_sort,id"},
      {"catalog_updated_folder", "scope,folder_id,-updated_at_sort,id"},
      {"catalog_folder_location", "scope,location_key"},
      {"idx_asset_catalog_folders_parent_path", "parent_path"},
      {"idx_asset_catalog_folders_scope", "scope"},
      {"catalog_link_owner", "scope,kind,owner_id"},
      {"idx_asset_catalog_links_asset_id", "asset_id"},
      {"idx_asset_catalog_links_scope", "scope"},
      {"catalog_link_resource_filter", "scope,asset_id,removed,resource_type,kind"},
  };
  for (const auto& [index, columns] : want) {
    EXPECT_EQ(testing::IndexShape(ctx_, *db_, index), columns) << index;
  }
}

// Reads back an asset whose insert named none of the columns checked, so that each value comes
// from the schema.
TEST_F(LibraryTablesTest, NewRowsTakeTheirDefaults) {
  Seed();
  // SqlColumns ties each selected column to the field that receives it. A column added to the
  // check needs a field, an entry there, a place in the SELECT and an expectation.
  struct Defaults {
    std::string storage_status, status, payload, scope, location_key;
    int64_t revision = 0, archived = 0, width = 0;
    static auto SqlColumns() {
      return std::make_tuple(
          sqldb::Col("storage_status", &Defaults::storage_status),
          sqldb::Col("status", &Defaults::status), sqldb::Col("payload", &Defaults::payload),
          sqldb::Col("scope", &Defaults::scope),
          sqldb::Col("location_key", &Defaults::location_key),
          sqldb::Col("revision", &Defaults::revision), sqldb::Col("archived", &Defaults::archived),
          sqldb::Col("width", &Defaults::width));
    }
  };
  // Seed gives a1 only its id, project, kind, file name, type, size and times. The empty strings
  // expected below are stored values and not NULLs, as these columns are NOT NULL.
  auto row = db_->Get<Defaults>(ctx_,
                                "SELECT storage_status, status, payload, scope, location_key, "
                                "revision, archived, width FROM library_assets WHERE id = 'a1'");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->storage_status, "ready");
  EXPECT_EQ(row->status, "ready");
  EXPECT_EQ(row->payload, "{}");
  EXPECT_EQ(row->scope, "");
  EXPECT_EQ(row->location_key, "");
  EXPECT_EQ(row->revision, 1);
  EXPECT_EQ(row->archived, 0);
  EXPECT_EQ(row->width, 0);
}

// Runs statements that each break one rule and checks which rule refused them. The expected values
// are SQLite's extended result codes, which tell the kinds of constraint apart: a failed check is
// 275 and a missing NOT NULL value 1299, though both share the primary code 19.
TEST_F(LibraryTablesTest, BadRowsAreRefused) {
  Seed();
  const std::string& t = testing::kT;
  // The insert omits project_id, leaving it NULL, and puts archived last, so the cases built on it
  // differ in little more than the id and that final value.
  const std::string asset =
      "INSERT INTO library_assets (id, kind, filename, mime_type, size_bytes, created_at, "
      "updated_at, archived) VALUES ";
  // The name only labels a failure; want_code is compared with the extended code taken from the
  // error.
  struct Case {
    const char* name;
    std::string sql;
    int want_code;
  };
  // Apart from the fault under test the rows are meant to be valid, or another constraint could
  // answer first. A NULL archived is expected from NOT NULL because SQLite counts a check that
  // yields NULL as met. The repeated assignment uses folders f1 and f2 to show that the folder
  // does not make it a different row. The older upload names a1, which exists in library_assets
  // but not in assets, and so shows which table its key refers to.
  const std::vector<Case> cases = {
      {"archived 2", asset + "('b1', 'image', 'x', 'image/png', 1, " + t + ", " + t + ", 2)",
       SQLITE_CONSTRAINT_CHECK},
      {"archived -1", asset + "('b1', 'image', 'x', 'image/png', 1, " + t + ", " + t + ", -1)",
       SQLITE_CONSTRAINT_CHECK},
      {"archived null", asset + "('b1', 'image', 'x', 'image/png', 1, " + t + ", " + t + ", NULL)",
       SQLITE_CONSTRAINT_NOTNULL},
      {"asset id twice", asset + "('a1', 'image', 'x', 'image/png', 1, " + t + ", " + t + ", 0)",
       SQLITE_CONSTRAINT_PRIMARYKEY},
      {"asset without a kind",
       "INSERT INTO library_assets (id, filename, mime_type, size_bytes, created_at, "
       "updated_at) VALUES ('b1', 'x', 'image/png', 1, " +
           t + ", " + t + ")",
       SQLITE_CONSTRAINT_NOTNULL},
      {"asset of no project",
       "INSERT INTO library_assets (id, project_id, kind, filename, mime_type, size_bytes, "
       "created_at, updated_at) VALUES ('b1', 'nope', 'image', 'x', 'image/png', 1, " +
           t + ", " + t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"reference removed 2", "INSERT INTO library_references (id, removed) VALUES ('use-1', 2)",
       SQLITE_CONSTRAINT_CHECK},
      {"older link removed 2", "INSERT INTO asset_catalog_links (id, removed) VALUES ('use-1', 2)",
       SQLITE_CONSTRAINT_CHECK},
      {"folder without id", "INSERT INTO library_folders (scope) VALUES ('workspace:main')",
       SQLITE_CONSTRAINT_NOTNULL},
      {"revision scope twice",
       "INSERT INTO library_revisions (scope, revision) VALUES ('workspace:main', 1), "
       "('workspace:main', 2)",
       SQLITE_CONSTRAINT_PRIMARYKEY},
      {"second import of one asset",
       "INSERT INTO library_imports (operation_id, asset_id, request_hash, created_at) VALUES "
       "('op-1', 'a1', 'h', " +
           t + "), ('op-2', 'a1', 'h', " + t + ")",
       SQLITE_CONSTRAINT_UNIQUE},
      {"import of no asset",
       "INSERT INTO library_imports (operation_id, asset_id, request_hash, created_at) VALUES "
       "('op-1', 'nope', 'h', " +
           t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"assignment of no project",
       "INSERT INTO library_project_assets (project_id, asset_id, created_at) VALUES ('nope', "
       "'a1', " +
           t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"assignment of no asset",
       "INSERT INTO library_project_assets (project_id, asset_id, created_at) VALUES ('p1', "
       "'nope', " +
           t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"assignment twice",
       "INSERT INTO library_project_assets (project_id, asset_id, created_at, folder_id) VALUES "
       "('p1', 'a1', " +
           t + ", 'f1'), ('p1', 'a1', " + t + ", 'f2')",
       SQLITE_CONSTRAINT_PRIMARYKEY},
      {"older upload of an asset not in the older table",
       "INSERT INTO asset_library_uploads (operation_id, asset_id, request_hash, created_at) "
       "VALUES ('op-1', 'a1', 'h', " +
           t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"older record without payload",
       "INSERT INTO asset_catalog_records (id, scope) VALUES ('a1', 'workspace:main')",
       SQLITE_CONSTRAINT_NOTNULL},
  };
  // SQLite undoes the whole statement when a constraint fails, including rows it had already
  // inserted: the valid op-1 of the double import is gone again when the next case uses op-1. That
  // is why the cases can share b1, op-1 and use-1, and why b1 and use-1 are still free for the
  // accepted rows at the end.
  for (const Case& c : cases) {
    Error err = Exec(c.sql);
    // Stops at once, because an accepted row would stay in the table and make later cases with the
    // same id fail for the wrong reason.
    ASSERT_TRUE(err) << c.name << " was accepted";
    EXPECT_EQ(sqldb::SQLiteCode(err), c.want_code) << c.name << ": " << err.Message();
  }
  // The flags take both of their values.
  PLUVO_EXPECT_OK(Exec(asset + "('b1', 'image', 'x', 'image/png', 1, " + t + ", " + t + ", 1)"));
  PLUVO_EXPECT_OK(Exec("INSERT INTO library_references (id, removed) VALUES ('use-1', 1)"));
}

// Rows for a1 and a2 lie side by side in the import and assignment tables, so the test shows both
// that a1's rows go and that a2's stay.
TEST_F(LibraryTablesTest, DeletingAnAssetRemovesWhatPointsAtIt) {
  Seed();
  const std::string& t = testing::kT;
  // One script of three statements: two imports, three assignments of which two are a1's, and one
  // reference to a1 held by project p2.
  PLUVO_ASSERT_OK(Exec(
      "INSERT INTO library_imports (operation_id, asset_id, request_hash, created_at) VALUES "
      "('op-1', 'a1', 'h', " +
      t + "), ('op-2', 'a2', 'h', " + t +
      ");"
      "INSERT INTO library_project_assets (project_id, asset_id, created_at) VALUES ('p1', 'a1', " +
      t + "), ('p2', 'a1', " + t + "), ('p2', 'a2', " + t +
      ");"
      "INSERT INTO project_reference_assets (id, project_id, asset_id, created_at, updated_at) "
      "VALUES ('r1', 'p2', 'a1', " +
      t + ", " + t + ")"));
  // The cascades depend on foreign key enforcement, which SQLite switches on per connection;
  // without it this delete would leave the dependent rows behind.
  PLUVO_ASSERT_OK(Exec("DELETE FROM library_assets WHERE id = 'a1'"));
  // The counts work in pairs: one row is left in total and one row is a2's, so the survivor is
  // a2's and nothing of a1 remains. For assignments that is three rows less two.
  EXPECT_EQ(Count("library_imports"), 1);
  EXPECT_EQ(Count("library_imports", "asset_id = 'a2'"), 1);
  EXPECT_EQ(Count("library_project_assets"), 1);
  EXPECT_EQ(Count("library_project_assets", "asset_id = 'a2'"), 1);
  EXPECT_EQ(Count("project_reference_assets"), 0);
}

// Covers both ways a row can hang on a project: an assignment through its project_id, and an asset
// through its own.
TEST_F(LibraryTablesTest, DeletingAProjectRemovesItsAssignmentsAndAssets) {
  Seed();
  const std::string& t = testing::kT;
  // a3 is assigned to both projects and belongs to neither. Since a3 outlives the delete, the loss
  // of its p1 assignment can only come from the project's cascade, not from the asset's.
  PLUVO_ASSERT_OK(Exec(
      "INSERT INTO library_project_assets (project_id, asset_id, created_at) VALUES ('p1', 'a3', " +
      t + "), ('p2', 'a3', " + t + ")"));
  PLUVO_ASSERT_OK(Exec("DELETE FROM projects WHERE id = 'p1'"));
  EXPECT_EQ(Count("library_project_assets", "project_id = 'p1'"), 0);
  EXPECT_EQ(Count("library_project_assets", "project_id = 'p2'"), 1);
  // a1 goes because its project_id is p1. a2 has p2 and a3 has NULL, which refers to no project,
  // so neither is touched.
  EXPECT_EQ(Count("library_assets", "id = 'a1'"), 0);
  EXPECT_EQ(Count("library_assets", "id = 'a2'"), 1);
  EXPECT_EQ(Count("library_assets", "id = 'a3'"), 1) << "rows of no project stay";
}

// Follows a cascade over two steps in the older tables: deleting p1 removes asset o1, and removing
// o1 takes its upload and its assignment along.
TEST_F(LibraryTablesTest, OlderTablesKeepTheirOwnCascades) {
  Seed();
  const std::string& t = testing::kT;
  // The asset comes first because the other two rows refer to it. It is assigned to p2, which is
  // not deleted, so that row can only disappear by way of o1. The last insert names no columns and
  // relies on the declared order project_id, asset_id, created_at.
  PLUVO_ASSERT_OK(
      Exec("INSERT INTO assets (id, project_id, kind, filename, mime_type, size_bytes, created_at, "
           "updated_at) VALUES ('o1', 'p1', 'image', 'x', 'image/png', 1, " +
           t + ", " + t +
           ");"
           "INSERT INTO asset_library_uploads (operation_id, asset_id, request_hash, created_at) "
           "VALUES ('op-1', 'o1', 'h', " +
           t +
           ");"
           "INSERT INTO asset_library_projects VALUES ('p2', 'o1', " +
           t + ")"));
  PLUVO_ASSERT_OK(Exec("DELETE FROM projects WHERE id = 'p1'"));
  // Totals without a filter are enough here, since Seed fills only projects and library_assets and
  // the older tables held nothing but the rows of o1.
  EXPECT_EQ(Count("assets"), 0);
  EXPECT_EQ(Count("asset_library_uploads"), 0);
  EXPECT_EQ(Count("asset_library_projects"), 0);
}

}  // namespace
}  // namespace pluvo::repository
