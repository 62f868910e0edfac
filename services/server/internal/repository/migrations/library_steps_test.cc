// The steps to 19 (independent asset library) and 20 (project categories) on databases of
// their source versions.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/migrations/migration_test_support.h"

namespace pluvo::repository::migrations {
namespace {

using nlohmann::json;
using testing::CreateDatabaseAt;
using testing::TestDatabase;
using testing::ValidateAt;

// Fills databases at schema versions 18 and 19 with hand-written rows, applies the one step that
// leaves that version and compares the result with literal expectations. LibraryDB owns the
// database and finds the step; CategoryDB adds the rows of version 19. Both are plain classes, so
// a fixture can inherit them and a test can also create one per case. The calls have an order:
// create the database, insert parent rows before the rows that refer to them, run the step, then
// query. Refused runs are covered as well and must leave no new table or column behind.
constexpr const char* kCreated = "'2024-01-01 00:00:00.000000000+00:00'";
// The single quotes are part of the text, so both constants are spliced into SQL as finished
// literals. Two distinct times let a test see which source column a migrated date came from.
constexpr const char* kLater = "'2024-06-01 00:00:00.000000000+00:00'";

// A workspace database of one source version with the helpers that fill it.
class LibraryDB {
 public:
  // A fatal assertion returns from this method alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well. The version is recorded only after success and stays
  // 0 otherwise.
  void CreateAt(int64_t version) {
    Error err = CreateDatabaseAt(t_.ctx(), t_.db(), Sprintf("testdata/schema-v%d", version),
                                 "workspace", version);
    PLUVO_ASSERT_OK(err);
    version_ = version;
  }
  void Exec(const std::string& sql) {
    Error err = t_.Exec(sql);
    PLUVO_ASSERT_OK(err) << sql << ": " << err.Message();
  }
  // Picks the step whose source version equals version_ and validates the new structure inside the
  // same transaction, so a structure mismatch counts as a failed step. version_ does not move on,
  // so a second call would pick the same step again.
  Error RunStep() {
    for (const Step& step : Steps()) {
      if (step.from != version_) continue;
      return t_.db().Transaction(t_.ctx(), [&](sqldb::Handle& tx) -> Error {
        PLUVO_TRY(step.apply(t_.ctx(), tx, "workspace"));
        return ValidateAt(t_.ctx(), tx, "workspace", step.to);
      });
    }
    return Error("no such step");
  }
  // The id doubles as relative_dir, so projects with different ids also have different
  // directories.
  void Project(const std::string& id) {
    Exec("INSERT INTO projects (id, name, relative_dir, created_at, updated_at) VALUES ('" + id +
         "', 'P', '" + id + "', " + kCreated + ", " + kCreated + ")");
  }
  // A legacy asset (up to version 18).
  void Asset(const std::string& id, const std::string& project, const std::string& rel_path) {
    // The project argument is pasted in as an SQL expression, so callers pass NULL or an already
    // quoted 'p1', while id and rel_path get their quotes here. Status 'missing' and the two
    // different dates are values the tests look for after the step.
    Exec(
        "INSERT INTO assets (id, project_id, kind, filename, mime_type, size_bytes, rel_path, "
        "url, poster_url, storage_status, created_at, updated_at) VALUES ('" +
        id + "', " + project + ", 'image', '" + id + ".png', 'image/png', 7, '" + rel_path +
        "', 'https://u/" + id + "', 'https://p/" + id + "', 'missing', " + kCreated + ", " +
        kLater + ")");
  }

  // Public because the refusal test queries its databases from outside the class.
  TestDatabase t_;
  int64_t version_ = 0;
};

class LibraryStepTest : public ::testing::Test, public LibraryDB {};

TEST_F(LibraryStepTest, IncompleteUploadsStopTheStepBeforeAnyTableIsCreated) {
  ASSERT_NO_FATAL_FAILURE(CreateAt(18));
  Asset("a1", "NULL", "a1.png");
  // This upload names no project and its asset has no catalog record; the upload in the next test
  // has both and passes.
  Exec(std::string("INSERT INTO asset_library_uploads (operation_id, asset_id, request_hash, "
                   "created_at) VALUES ('op1', 'a1', 'h', ") +
       kCreated + ")");
  Error err = RunStep();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "cannot migrate 1 incomplete library uploads; original database preserved");
  // Count pastes its argument after FROM, so a WHERE clause may follow the table name. The pattern
  // does not match asset_library_uploads, which starts with another word, so 0 means that no
  // library object was left.
  EXPECT_EQ(t_.Count("sqlite_master WHERE name LIKE 'library%'"), 0);
  EXPECT_EQ(t_.Count("asset_library_uploads"), 1);
}

TEST_F(LibraryStepTest, CopiesTheLegacyCatalogIntoTheLibrary) {
  ASSERT_NO_FATAL_FAILURE(CreateAt(18));
  Project("p1");
  Project("p2");
  Asset("hist", "NULL", "");              // no project, no file, no record
  Asset("rec", "'p1'", "media/rec.png");  // catalogued, uploaded
  Asset("plain", "'p2'", "media/plain.png");
  // The record contradicts the asset row: status 'trashed' against 'missing', and sort keys 'c'
  // and 'u' that are not dates. The expected row for rec therefore shows which of the two sources
  // was read.
  Exec(
      "INSERT INTO asset_catalog_records (id, scope, location_key, revision, folder_id, status, "
      "payload, created_at_sort, updated_at_sort) VALUES ('rec', 'workspace:main', NULL, 3, "
      "'cat', 'trashed', '{\"id\":\"rec\"}', 'c', 'u')");
  Exec(std::string("INSERT INTO asset_library_uploads (operation_id, asset_id, request_hash, "
                   "project_id, created_at) VALUES ('op1', 'rec', 'h', 'p1', ") +
       kCreated + ")");
  // The two folders differ in their virtual flag, and only cat, with flag 1, is expected in
  // library_folders.
  Exec(
      "INSERT INTO asset_catalog_folders (id, scope, location_key, revision, parent_path, "
      "payload) VALUES ('cat', 'workspace:main', 'library/virtual/cat', 1, 'virtual', "
      "'{\"virtual\":1}'), ('dir', 'workspace:main', 'library/dir', 1, '', '{\"virtual\":0}')");
  Exec("INSERT INTO asset_catalog_scopes (scope, revision) VALUES ('workspace:main', 4)");
  // rec is used by p1 three ways, and by a snapshot of p2; hist is referenced nowhere.
  Exec(std::string("INSERT INTO project_reference_assets (rowid, id, project_id, asset_id, "
                   "created_at, updated_at) VALUES (42, 'ref1', 'p1', 'rec', ") +
       kLater + ", " + kLater + ")");
  Exec(std::string("INSERT INTO project_selected_assets (id, project_id, resource_type, asset_id, "
                   "source_slot_index, created_at, updated_at) VALUES ('sel1', 'p1', 'scene', "
                   "'rec', 0, ") +
       kLater + ", " + kLater + ")");
  // With this task, p1 reaches rec through a reference, a selection and a generation, yet a single
  // p1:rec placement is expected. These rows carry the later date, so a placement dated from them
  // would fail the comparison.
  Exec(std::string("INSERT INTO generation_tasks (id, project_id, kind, route_id, family_id, "
                   "version_id, provider, model, prompt, params_json, status, message, "
                   "created_at, updated_at) VALUES ('t1', 'p1', 'image', 'r', 'f', 'v', 'p', 'm', "
                   "'x', '{}', 'succeeded', '', ") +
       kLater + ", " + kLater + ")");
  // Row ids 7 and 8, like 42 above, differ from the 1 and 2 that an empty table would hand out, so
  // a copy that lost them would show.
  Exec(std::string("INSERT INTO generation_task_references (rowid, task_id, ref_index, asset_id, "
                   "url, created_at) VALUES (7, 't1', 0, 'rec', NULL, ") +
       kLater + "), (8, 't1', 1, NULL, 'https://x', " + kLater + ")");
  Exec(
      std::string("INSERT INTO documents (project_id, id, relative_path, content_hash, "
                  "observation_status, observed_at) VALUES ('p2', 'd1', 'd.md', 'h', 'present', ") +
      kLater + ")");
  // The snapshot lists rec and ghost. No asset row exists for ghost, so it must cause neither a
  // placement nor a failure; rec gives the p2:rec placement.
  Exec(std::string("INSERT INTO document_contents (project_id, document_id, version, "
                   "snapshot_json, created_at, updated_at) VALUES ('p2', 'd1', 1, "
                   "'{\"format\":\"quorvel-document\",\"schemaVersion\":2,\"document\":{\"id\":"
                   "\"d1\",\"version\":1,\"assetIds\":[\"rec\",\"ghost\"]}}', ") +
       kLater + ", " + kLater + ")");
  // Taken before the step, to be compared with the same query afterwards.
  const std::string legacy_before =
      t_.Get<std::string>("SELECT group_concat(id || project_id || rel_path, ';') FROM assets");

  Error err = RunStep();
  PLUVO_ASSERT_OK(err);

  // An asset without catalog record or project: only what resolves its identity.
  EXPECT_EQ(t_.Get<std::string>("SELECT scope || '|' || location_key || '|' || revision || '|' || "
                                "folder_id || '|' || status || '|' || created_at_sort || '|' || "
                                "archived FROM library_assets WHERE id = 'hist'"),
            "workspace:historical||1||missing|2024-01-01 00:00:00.000000000+00:00|1");
  json hist =
      json::parse(t_.Get<std::string>("SELECT payload FROM library_assets WHERE id = 'hist'"));
  // Comparing parsed JSON ignores the order of members but not an extra or absent one. The empty
  // file path goes with storageKind "linked"; plain, which has a file, is expected to be "local".
  EXPECT_EQ(hist, json::parse(R"({"schemaVersion":1,"revision":1,"id":"hist",
    "scope":{"kind":"workspace","id":"historical"},"storageKind":"linked","kind":"image",
    "filename":"hist.png","mimeType":"image/png","sizeBytes":7,"url":"https://u/hist",
    "thumbnailUrl":"https://p/hist","contentHash":"","status":"missing",
    "createdAt":"2024-01-01 00:00:00.000000000+00:00",
    "updatedAt":"2024-06-01 00:00:00.000000000+00:00"})"));
  // The record's values win where they are set; its null location takes the file path.
  EXPECT_EQ(t_.Get<std::string>("SELECT scope || '|' || location_key || '|' || revision || '|' || "
                                "folder_id || '|' || status || '|' || created_at_sort || '|' || "
                                "payload || '|' || archived FROM library_assets WHERE id = 'rec'"),
            "workspace:main|media/rec.png|3|cat|trashed|c|{\"id\":\"rec\"}|0");
  // Without a record, the scope comes from the asset's project, here p2, instead of the historical
  // workspace used for hist.
  EXPECT_EQ(t_.Get<std::string>("SELECT scope || json_extract(payload, '$.storageKind') FROM "
                                "library_assets WHERE id = 'plain'"),
            "project:p2local");
  EXPECT_EQ(t_.Get<std::string>("SELECT group_concat(id) FROM library_folders"), "cat");
  // The legacy scope stood at 4, and the migration itself counts as one change, which gives 5.
  EXPECT_EQ(t_.Get<int64_t>("SELECT revision FROM library_revisions"), 5);
  EXPECT_EQ(t_.Count("library_imports WHERE asset_id = 'rec'"), 1);
  // One placement per (project, asset), dated when the asset was created.
  EXPECT_EQ(t_.Get<std::string>("SELECT group_concat(project_id || ':' || asset_id || ':' || "
                                "created_at, ',') FROM (SELECT * FROM library_project_assets "
                                "ORDER BY project_id, asset_id)"),
            "p1:rec:2024-01-01 00:00:00.000000000+00:00,"
            "p2:plain:2024-01-01 00:00:00.000000000+00:00,"
            "p2:rec:2024-01-01 00:00:00.000000000+00:00");
  // Relation rows keep their row ids and values, and now follow the library.
  EXPECT_EQ(t_.Get<int64_t>("SELECT rowid FROM project_reference_assets"), 42);
  EXPECT_EQ(t_.Get<std::string>("SELECT group_concat(rowid || ':' || COALESCE(asset_id, '-') || "
                                "':' || COALESCE(url, '-'), ',') FROM generation_task_references"),
            "7:rec:-,8:-:https://x");
  EXPECT_EQ(t_.Get<std::string>("SELECT group_concat(id || project_id || rel_path, ';') FROM "
                                "assets"),
            legacy_before);
  EXPECT_EQ(t_.Count("asset_catalog_records"), 1);
  // Deleting the library row exercises the foreign keys of the relation tables. References and
  // selections disappear with it, while task reference 7 stays and loses its asset id; together
  // with row 8, which never had one, that makes 2. The legacy asset row has no tie to the library
  // and remains.
  Exec("DELETE FROM library_assets WHERE id = 'rec'");
  EXPECT_EQ(t_.Count("project_reference_assets"), 0);
  EXPECT_EQ(t_.Count("project_selected_assets"), 0);
  EXPECT_EQ(t_.Count("generation_task_references WHERE asset_id IS NULL"), 2);
  EXPECT_EQ(t_.Count("assets WHERE id = 'rec'"), 1);
}

// Adds rows of version 19 to LibraryDB. It is kept apart from the fixture so that the refusal test
// can build a new database for each case.
class CategoryDB : public LibraryDB {
 public:
  void Start() {
    ASSERT_NO_FATAL_FAILURE(CreateAt(19));
    Project("p1");
    Project("p2");
  }
  // Every folder gets the same flat parent_path, whatever its parent; nesting is recorded only in
  // the payload's parentId, which is what the step follows. The color object has b before a, so
  // any reordering of nested members becomes visible.
  void Folder(const std::string& id, const std::string& scope, const std::string& parent,
              int revision = 2, bool virtual_folder = true) {
    Exec(
        Sprintf("INSERT INTO library_folders (id, scope, location_key, revision, parent_path, "
                "payload) VALUES ('%s', '%s', 'library/virtual/%s', %d, 'virtual', "
                "'{\"id\":\"%s\",\"name\":\"N-%s\",\"parentId\":\"%s\",\"virtual\":%s,"
                "\"color\":{\"b\":1,\"a\":2}}')",
                id, scope, id, revision, id, id, parent, virtual_folder ? "true" : "false"));
  }
  void LibraryAsset(const std::string& id, const std::string& scope, const std::string& folder,
                    int archived = 0) {
    Exec(
        Sprintf("INSERT INTO library_assets (id, kind, filename, mime_type, size_bytes, "
                "created_at, updated_at, scope, folder_id, archived) VALUES ('%s', 'image', "
                "'f', 'image/png', 1, %s, %s, '%s', '%s', %d)",
                id, kCreated, kCreated, scope, folder, archived));
  }
  // Names no folder_id, since the placement table has no such column until the step has run.
  void Place(const std::string& project, const std::string& asset) {
    Exec(
        Sprintf("INSERT INTO library_project_assets (project_id, asset_id, created_at) VALUES "
                "('%s', '%s', %s)",
                project, asset, kCreated));
  }
  // Usable only after a successful step, which adds the column.
  std::string FolderOf(const std::string& project, const std::string& asset) {
    return t_.Get<std::string>(
        Sprintf("SELECT folder_id FROM library_project_assets WHERE "
                "project_id = '%s' AND asset_id = '%s'",
                project, asset));
  }
  // Repeats the id recipe instead of calling the step's code, so a change there to the prefix, the
  // separator or the length makes the tests fail.
  static std::string CopyID(const std::string& project, const std::string& folder) {
    std::string seed = project;
    seed.push_back('\0');
    seed += folder;
    return "folder-v20-" + crypto::HexEncode(crypto::Sha256(seed).substr(0, 16));
  }
};

class CategoryStepTest : public ::testing::Test, public CategoryDB {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }
};

TEST_F(CategoryStepTest, EachProjectGetsItsOwnCopiesOfTheCategoriesItUses) {
  Folder("top", "workspace:main", "");
  Folder("child", "workspace:main", "top", 3);
  LibraryAsset("a1", "workspace:main", "child");
  LibraryAsset("a2", "workspace:main", "child");
  LibraryAsset("a3", "workspace:main", "top");
  LibraryAsset("old", "workspace:main", "top", /*archived=*/1);
  LibraryAsset("loose", "workspace:main", "");
  Place("p1", "a1");
  Place("p1", "a2");
  Place("p2", "a1");
  Place("p2", "a3");
  Place("p2", "old");
  Place("p2", "loose");
  // The scopes cover a project with placements, the main workspace, a workspace without assets and
  // a project without placements. p1 has no row at all, so its revision has to be created.
  Exec(
      "INSERT INTO library_revisions (scope, revision) VALUES ('project:p2', 4), "
      "('workspace:main', 9), ('workspace:other', 1), ('project:p9', 1)");
  const int64_t rowid = t_.Get<int64_t>(
      "SELECT rowid FROM library_project_assets WHERE project_id = 'p2' AND asset_id = 'a3'");

  Error err = RunStep();
  PLUVO_ASSERT_OK(err);

  const std::string p1_top = CopyID("p1", "top");
  const std::string p1_child = CopyID("p1", "child");
  const std::string p2_top = CopyID("p2", "top");
  const std::string p2_child = CopyID("p2", "child");
  EXPECT_EQ(FolderOf("p1", "a1"), p1_child);
  EXPECT_EQ(FolderOf("p1", "a2"), p1_child);  // one copy per project and category
  EXPECT_EQ(FolderOf("p2", "a1"), p2_child);
  EXPECT_EQ(FolderOf("p2", "a3"), p2_top);
  // The archived asset and the asset without a folder are both passed over by the step, so their
  // placements keep the column default.
  EXPECT_EQ(FolderOf("p2", "old"), "");
  EXPECT_EQ(FolderOf("p2", "loose"), "");
  EXPECT_EQ(t_.Get<int64_t>("SELECT rowid FROM library_project_assets WHERE project_id = 'p2' "
                            "AND asset_id = 'a3'"),
            rowid);
  // Two originals plus a copy of top and child for each of two projects make 6. p2 needs top
  // twice, as the parent of child and for a3, but gets it once.
  EXPECT_EQ(t_.Count("library_folders"), 6);
  // A top-level copy lies right below "virtual"; a child copy below its parent's copy.
  EXPECT_EQ(t_.Get<std::string>(Sprintf("SELECT scope || '|' || location_key || '|' || revision "
                                        "|| '|' || parent_path FROM library_folders WHERE id = "
                                        "'%s'",
                                        p1_top)),
            "project:p1|library/virtual/" + p1_top + "|2|virtual");
  EXPECT_EQ(t_.Get<std::string>(Sprintf("SELECT location_key || '|' || revision || '|' || "
                                        "parent_path FROM library_folders WHERE id = '%s'",
                                        p1_child)),
            "library/virtual/" + p1_top + "/" + p1_child + "|3|virtual/" + p1_top);
  // This compares text, so order counts: the top-level members come out sorted, while the nested
  // color object keeps b before a.
  EXPECT_EQ(
      t_.Get<std::string>(Sprintf("SELECT payload FROM library_folders WHERE id = '%s'", p1_child)),
      Sprintf(R"({"color":{"b":1,"a":2},"id":"%s","location":{"path":"virtual/%s/%s",)"
              R"("root":"library"},"name":"N-child","parentId":"%s","scope":{"id":"p1",)"
              R"("kind":"project"},"virtual":true})",
              p1_child, p1_top, p1_child, p1_top));
  // The global categories and the assets' own folders stay as they were.
  EXPECT_EQ(t_.Get<std::string>("SELECT scope || parent_path || payload FROM library_folders "
                                "WHERE id = 'top'"),
            "workspace:mainvirtual{\"id\":\"top\",\"name\":\"N-top\",\"parentId\":\"\","
            "\"virtual\":true,\"color\":{\"b\":1,\"a\":2}}");
  EXPECT_EQ(t_.Get<std::string>("SELECT folder_id FROM library_assets WHERE id = 'a1'"), "child");
  // p1 starts at 1 and p2 goes from 4 to 5, once despite its several placements. Both workspace
  // scopes rise by one, 9 to 10 and 1 to 2, and p9 stays at 1 because nothing was placed in it.
  EXPECT_EQ(t_.Get<std::string>("SELECT group_concat(scope || '=' || revision, ',') FROM (SELECT "
                                "* FROM library_revisions ORDER BY scope)"),
            "project:p1=1,project:p2=5,project:p9=1,workspace:main=10,workspace:other=2");
}

TEST(CategoryRefusalTest, RefusesCategoriesItCannotPreserve) {
  struct Case {
    std::string name;
    std::function<void(CategoryDB&)> seed;
  };
  const std::vector<Case> cases = {
      {"category of another scope",
       [](CategoryDB& s) {
         // A scope is plain text here, so p9 needs no project row. The refusal comes from its
         // difference from the asset's workspace:main.
         s.Folder("cat", "project:p9", "");
         s.LibraryAsset("a1", "workspace:main", "cat");
       }},
      {"missing category", [](CategoryDB& s) { s.LibraryAsset("a1", "workspace:main", "cat"); }},
      {"folder that is no category",
       [](CategoryDB& s) {
         // With virtual false the folder is not among the categories the step loads, so it is
         // refused just like a missing one.
         s.Folder("cat", "workspace:main", "", 2, /*virtual_folder=*/false);
         s.LibraryAsset("a1", "workspace:main", "cat");
       }},
      {"revision 0",
       [](CategoryDB& s) {
         s.Folder("cat", "workspace:main", "", 0);
         s.LibraryAsset("a1", "workspace:main", "cat");
       }},
      {"cycle",
       [](CategoryDB& s) {
         // The climb goes from cat to loop and back to cat, which is still being copied, and ends
         // there instead of recursing on.
         s.Folder("cat", "workspace:main", "loop");
         s.Folder("loop", "workspace:main", "cat");
         s.LibraryAsset("a1", "workspace:main", "cat");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CategoryDB fresh;
    ASSERT_NO_FATAL_FAILURE(fresh.Start());
    c.seed(fresh);
    // The placement comes after the seed because it refers to the asset that the seed inserts.
    // Being the only one, it fixes p1 as the project named in the message.
    fresh.Place("p1", "a1");
    Error err = fresh.RunStep();
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // wrapping the error in further text would break it.
    EXPECT_EQ(err.Message().rfind("cannot preserve project p1 classification ", 0), 0u)
        << err.Message();
    EXPECT_NE(err.Message().find("; original database retained"), std::string::npos);
    // The step rebuilds the table with folder_id before it looks at any category, so the absent
    // column shows that the rebuild was rolled back too.
    EXPECT_EQ(fresh.t_.Count("pragma_table_info('library_project_assets') WHERE name = "
                             "'folder_id'"),
              0);
  }
}

}  // namespace
}  // namespace pluvo::repository::migrations
