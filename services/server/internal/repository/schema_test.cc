// The project and document tables of the workspace schema file, created into a real
// SQLite file and checked against what the tables promise: columns, keys, indexes, checks
// and cascades.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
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

using testing::kNow;

// Joins the text without escaping, and callers put the result inside a single-quoted SQL literal,
// so id and format must hold no quotes or backslashes. Snapshot("d1", 2) names document d1 at
// version 2 with schemaVersion 3. Each argument lands in one field, which lets a test spoil that
// field and leave the rest valid.
std::string Snapshot(const std::string& id, int version,
                     const std::string& format = "quorvel-document", int schema_version = 3) {
  return R"({"format":")" + format + R"(","schemaVersion":)" + std::to_string(schema_version) +
         R"(,"document":{"id":")" + id + R"(","version":)" + std::to_string(version) +
         R"(,"title":"T","category":"episode","tags":[],"body":[]}})";
}

// Fixture for the tests that need a database. GoogleTest builds a new instance for each test, so
// objects_ is loaded afresh every time and no test sees another's copy.
class WorkspaceSchemaTest : public testing::SchemaDBTest {
 protected:
  WorkspaceSchemaTest() : SchemaDBTest("app.db", "workspace") {}

  // The base class goes first, as it prepares the database. The list is copied because the Result
  // is local to this method. A fatal failure here keeps the test body from running, so tests can
  // use objects_ without checking that it loaded.
  void SetUp() override {
    SchemaDBTest::SetUp();
    auto objects = EmbeddedSchemaObjects("schema/workspace.json");
    PLUVO_ASSERT_OK(objects);
    objects_ = *objects;
  }

  // Inserts the parent rows that later foreign keys need: project p1, library asset a1 and
  // document d1. The project comes before the document that refers to it. The ids are fixed, so a
  // second call on the same database would break the primary keys. The documents row has no column
  // list, so its values must follow the table's column order, from project_id to observed_at.
  void Seed() {
    const std::string sql =
        std::string(
            "INSERT INTO projects (id, name, relative_dir, created_at, updated_at, storage_mode) "
            "VALUES ('p1', 'P', 'p1', '") +
        kNow + "', '" + kNow +
        "', 'document-db-v1');"
        "INSERT INTO library_assets (id, kind, filename, mime_type, size_bytes, created_at, "
        "updated_at) VALUES ('a1', 'image', 'a.png', 'image/png', 1, '" +
        kNow + "', '" + kNow +
        "');"
        "INSERT INTO documents VALUES ('p1', 'd1', 'd1.md', 'h', 'present', '" +
        kNow + "');";
    PLUVO_ASSERT_OK(Exec(sql)) << "seeding";
  }

  // The objects of the schema file, in file order.
  std::vector<SchemaObject> objects_;
};

// Checks the schema file from two sides: first that the file lists the expected names, then that
// the created database holds the same objects with the same text. An object added ahead of
// library_assets in the file must be added to want_names too.
TEST_F(WorkspaceSchemaTest, StoredTextIsTheSchemaFileText) {
  std::set<std::string> want_names = {"projects",
                                      "projects_category_idx",
                                      "projects_status_idx",
                                      "projects_account_status_updated",
                                      "project_deletions",
                                      "project_reference_assets",
                                      "project_reference_assets_asset_idx",
                                      "project_reference_assets_identity_idx",
                                      "project_reference_assets_project_idx",
                                      "documents",
                                      "documents_project_paths",
                                      "document_contents",
                                      "document_folders",
                                      "document_sections",
                                      "document_sections_content_hash_idx",
                                      "document_sections_last_seen_idx",
                                      "document_sections_project_document_idx",
                                      "document_sections_status_idx",
                                      "document_sections_type_idx",
                                      "document_section_versions",
                                      "document_section_versions_project_section_created_idx",
                                      "document_section_versions_project_document_idx",
                                      "document_relations",
                                      "document_relations_identity_idx",
                                      "document_relations_project_source_idx",
                                      "document_relations_project_target_idx",
                                      "document_relations_type_idx",
                                      "document_tool_approvals",
                                      "document_tool_approvals_status_idx",
                                      "document_operation_logs",
                                      "document_operation_logs_project_idx",
                                      "episode_timelines",
                                      "episode_timelines_project_idx",
                                      "document_edit_streams",
                                      "document_edit_streams_project_idx",
                                      "document_edit_streams_status_idx"};
  // The asset library tables follow these and are checked by their own test.
  std::set<std::string> names, all_names;
  // Turns false at library_assets and never back, so names collects just the objects listed ahead
  // of that table. This depends on objects_ keeping file order: a document index moved below
  // library_assets would be missing from names and fail the comparison.
  bool before_library = true;
  for (const SchemaObject& o : objects_) {
    if (o.name == "library_assets") before_library = false;
    if (before_library) names.insert(o.name);
    all_names.insert(o.name);
  }
  EXPECT_EQ(names, want_names);
  // The set drops repeats, so the sizes agree only if the names are distinct: three objects named
  // a, b and a would give 2 against 3.
  EXPECT_EQ(all_names.size(), objects_.size()) << "no name twice";

  // The validation of a later open compares this text with what SQLite keeps.
  struct Stored {
    std::string name;
    std::string sql;
    static auto SqlColumns() {
      return std::make_tuple(sqldb::Col("name", &Stored::name), sqldb::Col("sql", &Stored::sql));
    }
  };
  // The name filter leaves out what SQLite makes for itself, such as the sqlite_autoindex_ entries
  // behind primary keys. Those have no SQL text and do not appear in the schema file, so they
  // would upset both the count and the text comparison.
  auto stored =
      db_->Select<Stored>(ctx_,
                          "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND "
                          "type IN ('table','index','trigger','view')");
  PLUVO_ASSERT_OK(stored);
  std::map<std::string, std::string> by_name;
  // Both sides of the comparison are trimmed, so blank space around a statement does not matter,
  // while a change of spacing or case inside it does.
  for (const Stored& s : *stored) by_name[s.name] = std::string(strings::TrimSpace(s.sql));
  // The count catches objects the file does not know. With the metadata table accounted for on the
  // next line and each file object looked up in the loop, an equal total leaves no room for a
  // stray table or index.
  EXPECT_EQ(by_name.size(), objects_.size() + 1) << "the file's objects and the metadata table";
  EXPECT_EQ(by_name.count(std::string(kSchemaMetadataName)), 1u);
  // operator[] adds an empty entry for a name it does not find, so the counts above have to be
  // taken before this loop. A missing object then fails as empty text against its CREATE
  // statement.
  for (const SchemaObject& o : objects_) {
    EXPECT_EQ(by_name[o.name], strings::TrimSpace(o.sql)) << o.name;
  }
}

// Compares whole column lists, so order counts as well as content; several tests here insert
// without naming columns and rely on that order. In "description:text:1::0" nothing stands between
// the colons, meaning the default is the empty string, whereas ~ means no default is declared. In
// documents, project_id ends in 1 and id in 2, so the two together form the primary key in that
// order.
TEST_F(WorkspaceSchemaTest, ColumnsKeysAndDefaults) {
  // name:type:not-null:default (~ for none):position in the primary key
  const std::map<std::string, std::vector<std::string>> want = {
      {"projects",
       {"id:text:1:~:1", "name:text:1:~:0", "category:text:1:agent:0", "status:text:1:active:0",
        "description:text:1::0", "project_dir:text:1::0", "relative_dir:text:1:~:0",
        "original_project_dir:text:1::0", "trash_project_dir:text:1::0", "brief_json:text:0:~:0",
        "archived_at:datetime:0:~:0", "trashed_at:datetime:0:~:0", "created_at:datetime:1:~:0",
        "updated_at:datetime:1:~:0", "storage_mode:text:1:legacy-files:0",
        "owner_account_id:text:1::0"}},
      {"project_deletions",
       {"project_id:text:1:~:1", "trash_project_dir:text:1:~:0", "created_at:datetime:1:~:0",
        "storage_mode:text:1:legacy-files:0"}},
      {"project_reference_assets",
       {"id:text:1:~:1", "project_id:text:1:~:0", "asset_id:text:1:~:0", "identity_key:text:1::0",
        "parent_id:text:0:~:0", "folder_id:text:0:~:0", "sort_order:integer:1:0:0",
        "created_at:datetime:1:~:0", "updated_at:datetime:1:~:0"}},
      {"documents",
       {"project_id:text:1:~:1", "id:text:1:~:2", "relative_path:text:1:~:0",
        "content_hash:text:1:~:0", "observation_status:text:1:~:0", "observed_at:datetime:1:~:0"}},
      {"document_contents",
       {"project_id:text:1:~:1", "document_id:text:1:~:2", "version:integer:1:~:0",
        "sort_order:integer:1:0:0", "snapshot_json:text:1:~:0", "created_at:datetime:1:~:0",
        "updated_at:datetime:1:~:0"}},
      {"document_folders",
       {"project_id:text:1:~:1", "id:text:1:~:2", "name:text:1:~:0", "parent_id:text:1::0",
        "sort_order:integer:1:0:0", "created_at:datetime:1:~:0", "updated_at:datetime:1:~:0"}},
      {"document_sections",
       {"project_id:text:1::1", "section_id:text:1:~:2", "document_id:text:1::0",
        "section_type:text:1:unknown:0", "subtype:text:1::0", "title:text:1::0",
        "metadata_json:text:1:{}:0", "status:text:1:active:0", "observed_title:text:1::0",
        "heading_level:integer:1:0:0", "heading_path:text:1::0", "line_start:integer:1:0:0",
        "line_end:integer:1:0:0", "content_hash:text:1::0", "created_at:datetime:1:~:0",
        "updated_at:datetime:1:~:0", "last_seen_at:datetime:0:~:0"}},
      {"document_section_versions",
       {"id:text:1:~:1", "project_id:text:1:~:0", "document_id:text:1:~:0", "section_id:text:1:~:0",
        "section_markdown:text:1:~:0", "content_hash:text:1:~:0", "created_at:datetime:1:~:0"}},
      {"document_relations",
       {"id:text:1:~:1", "project_id:text:1:~:0", "source_document_id:text:1::0",
        "source_section_id:text:1::0", "source_document_version:integer:1:0:0",
        "source_content_hash:text:1::0", "target_document_id:text:1::0",
        "target_initial_version:integer:1:1:0", "relation_type:text:1:derived_from:0",
        "usage:text:1::0", "created_by:text:1::0", "session_id:text:1::0", "run_id:text:1::0",
        "instruction:text:1::0", "source_snapshot_json:text:1:{}:0", "created_at:datetime:1:~:0",
        "updated_at:datetime:1:~:0"}},
      {"document_tool_approvals",
       {"project_id:text:1::1", "id:text:1:~:2", "tool_name:text:1:~:0", "document_id:text:1::0",
        "title:text:1::0", "summary:text:1::0", "status:text:1:~:0", "request_json:text:1:~:0",
        "decision_payload_json:text:1::0", "created_at:datetime:1:~:0",
        "decided_at:datetime:0:~:0"}},
      {"document_operation_logs",
       {"project_id:text:1::1", "id:text:1:~:2", "document_id:text:1:~:0", "record_json:text:1:~:0",
        "created_at:datetime:1:~:0"}},
      {"episode_timelines",
       {"project_id:text:1::1", "document_id:text:1:~:2", "episode_json:text:1:~:0",
        "created_at:datetime:1:~:0", "updated_at:datetime:1:~:0"}},
      {"document_edit_streams",
       {"project_id:text:1::1", "stream_id:text:1:~:2", "document_id:text:1::0", "mode:text:1::0",
        "anchor_text:text:1::0", "title:text:1::0", "parent_id:text:1::0",
        "base_version:integer:1:0:0", "buffer:text:1::0", "status:text:1:streaming:0",
        "run_id:text:1::0", "before_json:text:1::0", "operation_logged:numeric:1:false:0",
        "created_at:datetime:1:~:0", "updated_at:datetime:1:~:0"}},
  };
  // Visits just the tables listed in want, so a new table needs an entry here before its columns
  // are checked.
  for (const auto& [table, columns] : want) {
    EXPECT_EQ(testing::ColumnsWithKeys(ctx_, *db_, table), columns) << table;
  }
}

// Column order is part of what is checked, because an index serves lookups from its leftmost
// columns on. "project_id,section_id,-created_at,-id" finds the versions of one section and yields
// them newest first, with id settling equal times. "unique partial" marks an index that enforces
// uniqueness on only some of the rows.
TEST_F(WorkspaceSchemaTest, IndexColumnsOrderAndUniqueness) {
  // table.index: columns ("-" for descending), then "unique" and "partial" where declared
  const std::map<std::string, std::string> want = {
      {"projects_category_idx", "category"},
      {"projects_status_idx", "status,trashed_at"},
      {"projects_account_status_updated", "owner_account_id,status,updated_at,id"},
      {"project_reference_assets_asset_idx", "asset_id"},
      {"project_reference_assets_identity_idx", "project_id,identity_key unique partial"},
      {"project_reference_assets_project_idx", "project_id,-updated_at"},
      {"documents_project_paths", "project_id,relative_path"},
      {"document_sections_content_hash_idx", "content_hash"},
      {"document_sections_last_seen_idx", "last_seen_at"},
      {"document_sections_project_document_idx", "project_id,document_id,status"},
      {"document_sections_status_idx", "status"},
      {"document_sections_type_idx", "section_type"},
      {"document_section_versions_project_section_created_idx",
       "project_id,section_id,-created_at,-id"},
      {"document_section_versions_project_document_idx", "project_id,document_id"},
      {"document_relations_identity_idx",
       "project_id,source_document_id,source_section_id,target_document_id,relation_type unique"},
      {"document_relations_project_source_idx", "project_id,source_document_id,source_section_id"},
      {"document_relations_project_target_idx", "project_id,target_document_id"},
      {"document_relations_type_idx", "relation_type"},
      {"document_tool_approvals_status_idx", "project_id,status,created_at"},
      {"document_operation_logs_project_idx", "project_id,-created_at"},
      {"episode_timelines_project_idx", "project_id,document_id,-updated_at"},
      {"document_edit_streams_project_idx", "project_id"},
      {"document_edit_streams_status_idx", "status"},
  };
  for (const auto& [index, columns] : want) {
    EXPECT_EQ(testing::IndexShape(ctx_, *db_, index), columns) << index;
  }
}

// Each case must fail for its stated reason and not merely fail. The extended SQLite code tells a
// check from a missing value, a repeated key or a missing parent, and a mistyped statement would
// give yet another code and be noticed. Seed supplies valid parents, so a foreign key fails only
// in the cases that name an absent one.
TEST_F(WorkspaceSchemaTest, BadRowsAreRefused) {
  Seed();
  struct Case {
    const char* name;
    std::string sql;
    int want_code;
  };
  // Unlike kNow, which Seed wraps in quotes, this text is joined into the statements as it is, so
  // it has to be a complete SQL expression.
  const std::string& t = testing::kT;
  // Stops after the document id; each case adds the version, the quoted snapshot, two times and
  // the closing bracket. sort_order is left out and takes its default of 0.
  const std::string contents =
      "INSERT INTO document_contents (project_id, document_id, version, snapshot_json, created_at, "
      "updated_at) VALUES ('p1', 'd1', ";
  // The cases keep everything else valid so that one rule is at work. "content version zero" has 0
  // in the snapshot as well, so the two versions agree and only the value 0 can be refused.
  // "content of no document" uses d9 in both the row and the snapshot, which leaves the foreign
  // key as the cause. Snapshots lacking a key have their own cases because SQLite accepts a row
  // when a CHECK yields NULL, as a comparison with an absent JSON value would.
  const std::vector<Case> cases = {
      {"project storage mode outside its two values",
       "INSERT INTO projects (id, name, relative_dir, created_at, updated_at, storage_mode) VALUES "
       "('p2', 'P', 'p2', " +
           t + ", " + t + ", 'files')",
       SQLITE_CONSTRAINT_CHECK},
      {"project without a name",
       "INSERT INTO projects (id, relative_dir, created_at, updated_at) VALUES ('p2', 'p2', " + t +
           ", " + t + ")",
       SQLITE_CONSTRAINT_NOTNULL},
      {"project id twice",
       "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) VALUES ('p1', 'P', "
       "'p1', " +
           t + ", " + t + ")",
       SQLITE_CONSTRAINT_PRIMARYKEY},
      {"blank deletion project id",
       "INSERT INTO project_deletions (project_id, trash_project_dir, created_at) VALUES ('  ', "
       "'/t', " +
           t + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"deletion storage mode",
       "INSERT INTO project_deletions VALUES ('p9', '/t', " + t + ", 'other')",
       SQLITE_CONSTRAINT_CHECK},
      {"reference asset of no project",
       "INSERT INTO project_reference_assets (id, project_id, asset_id, created_at, updated_at) "
       "VALUES ('r1', 'nope', 'a1', " +
           t + ", " + t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"reference asset of no library asset",
       "INSERT INTO project_reference_assets (id, project_id, asset_id, created_at, updated_at) "
       "VALUES ('r1', 'p1', 'nope', " +
           t + ", " + t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"blank document id",
       "INSERT INTO documents VALUES ('p1', ' ', 'x.md', 'h', 'present', " + t + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"unknown observation status",
       "INSERT INTO documents VALUES ('p1', 'd2', 'x.md', 'h', 'gone', " + t + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"document of no project",
       "INSERT INTO documents VALUES ('nope', 'd2', 'x.md', 'h', 'present', " + t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"content version zero", contents + "0, '" + Snapshot("d1", 0) + "', " + t + ", " + t + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"snapshot not JSON", contents + "1, '{', " + t + ", " + t + ")", SQLITE_CONSTRAINT_CHECK},
      {"snapshot of another format",
       contents + "1, '" + Snapshot("d1", 1, "other") + "', " + t + ", " + t + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"snapshot without a format",
       contents + "1, '{\"schemaVersion\":1,\"document\":{\"id\":\"d1\",\"version\":1}}', " + t +
           ", " + t + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"snapshot schema version 4",
       contents + "1, '" + Snapshot("d1", 1, "quorvel-document", 4) + "', " + t + ", " + t + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"snapshot without a schema version",
       contents +
           "1, '{\"format\":\"quorvel-document\",\"document\":{\"id\":\"d1\",\"version\":1}}', " +
           t + ", " + t + ")",
       SQLITE_CONSTRAINT_CHECK},
      {"snapshot of another document",
       contents + "1, '" + Snapshot("d9", 1) + "', " + t + ", " + t + ")", SQLITE_CONSTRAINT_CHECK},
      {"snapshot of another version",
       contents + "1, '" + Snapshot("d1", 2) + "', " + t + ", " + t + ")", SQLITE_CONSTRAINT_CHECK},
      {"content of no document",
       "INSERT INTO document_contents (project_id, document_id, version, snapshot_json, "
       "created_at, "
       "updated_at) VALUES ('p1', 'd9', 1, '" +
           Snapshot("d9", 1) + "', " + t + ", " + t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"folder of no project",
       "INSERT INTO document_folders (project_id, id, name, created_at, updated_at) VALUES "
       "('nope', "
       "'f1', 'F', " +
           t + ", " + t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"approval without a status",
       "INSERT INTO document_tool_approvals (project_id, id, tool_name, request_json, created_at) "
       "VALUES ('p1', 'a1', 'write', '{}', " +
           t + ")",
       SQLITE_CONSTRAINT_NOTNULL},
      {"log of no project",
       "INSERT INTO document_operation_logs VALUES ('nope', 'l1', 'd1', '{}', " + t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"edit stream of no project",
       "INSERT INTO document_edit_streams (project_id, stream_id, created_at, updated_at) VALUES "
       "('nope', 's1', " +
           t + ", " + t + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
  };
  for (const Case& c : cases) {
    Error err = Exec(c.sql);
    // Stops the whole test, because an accepted row would stay in the database and could change
    // the outcome of later cases. A refused insert leaves nothing behind, so the cases do not
    // depend on their order.
    ASSERT_TRUE(err) << c.name << " was accepted";
    EXPECT_EQ(sqldb::SQLiteCode(err), c.want_code) << c.name << ": " << err.Message();
  }
  // The same content with a valid snapshot of each schema version is accepted.
  for (int v : {1, 2, 3}) {
    // The primary key is the project and document id, so the row of the previous round must go
    // before the next one can be inserted. On the first round the table is empty and the delete
    // does nothing. Document d1 itself stays, as the new row refers to it.
    PLUVO_ASSERT_OK(Exec("DELETE FROM document_contents")) << v;
    PLUVO_EXPECT_OK(Exec(contents + "1, '" + Snapshot("d1", 1, "quorvel-document", v) + "', " + t +
                         ", " + t + ")"))
        << "schema version " << v;
  }
}

// Exercises two unique indexes that treat empty text differently: the one on reference assets
// skips rows with an empty key, while the one on relations counts an empty section id as a value
// like any other.
TEST_F(WorkspaceSchemaTest, UniqueIdentityKeysAndRelations) {
  Seed();
  const std::string& t = testing::kT;
  // Only the row id and the key vary. All rows share project p1 and asset a1, so the accepted ones
  // also show that a project may refer to one asset more than once.
  auto asset = [&](const std::string& id, const std::string& key) {
    return Exec(
        "INSERT INTO project_reference_assets (id, project_id, asset_id, identity_key, "
        "created_at, updated_at) VALUES ('" +
        id + "', 'p1', 'a1', '" + key + "', " + t + ", " + t + ")");
  };
  PLUVO_EXPECT_OK(asset("r1", "refs/hero.png"));
  // r2 has an id of its own, so the primary key cannot be what refuses it; the pair p1 and
  // refs/hero.png is already taken by r1.
  Error dup = asset("r2", "refs/hero.png");
  EXPECT_EQ(sqldb::SQLiteCode(dup), SQLITE_CONSTRAINT_UNIQUE) << dup.Message();
  // Any number of rows may have an empty (or blank) key.
  PLUVO_EXPECT_OK(asset("r3", ""));
  // This second empty key is the telling one: an index over all rows would already hold p1 with
  // the empty key from r3 and would refuse r4.
  PLUVO_EXPECT_OK(asset("r4", ""));
  PLUVO_EXPECT_OK(asset("r5", "  "));

  // Leaves out source_section_id, which then defaults to empty text. That matters for uniqueness:
  // SQLite treats NULLs as distinct in a unique index, so with NULL there rel2 would be accepted
  // beside rel1. The target d2 is not among the seeded documents, so these inserts also show that
  // a relation may point at a document that does not exist.
  auto relation = [&](const std::string& id, const std::string& type) {
    return Exec(
        "INSERT INTO document_relations (id, project_id, source_document_id, "
        "target_document_id, relation_type, created_at, updated_at) VALUES ('" +
        id + "', 'p1', 'd1', 'd2', '" + type + "', " + t + ", " + t + ")");
  };
  PLUVO_EXPECT_OK(relation("rel1", "derived_from"));
  EXPECT_EQ(sqldb::SQLiteCode(relation("rel2", "derived_from")), SQLITE_CONSTRAINT_UNIQUE);
  // Differs from rel1 only in the relation type, the last column of the identity index, and that
  // is enough to make it a separate relation.
  PLUVO_EXPECT_OK(relation("rel3", "inspired_by"));
  // Reads three defaults in one string. Joining with || gives NULL as soon as one part is NULL, so
  // the expected text also shows that none of them is. Nothing before the first bar is the empty
  // section id, then come the version 1 and the empty JSON object.
  auto defaults = db_->Get<std::string>(
      ctx_,
      "SELECT source_section_id || '|' || target_initial_version || '|' || source_snapshot_json "
      "FROM document_relations WHERE id = 'rel1'");
  PLUVO_ASSERT_OK(defaults);
  EXPECT_EQ(*defaults, "|1|{}");
}

// Covers the foreign keys from sections, section versions and timelines to documents, first with a
// parent that arrives late and then with one that never does.
TEST_F(WorkspaceSchemaTest, DeferredDocumentKeysAreCheckedAtCommit) {
  Seed();
  const std::string& t = testing::kT;
  // A section may be written before its document within one transaction.
  Error ok = db_->Transaction(ctx_, [&](sqldb::Handle& tx) -> Error {
    // Seed made only d1, so at this point the section refers to a missing document. A deferred key
    // lets the statement through and is looked at again on commit, by which time the next insert
    // has added d2. With an immediate key this insert would fail and the order of the two would
    // have to be reversed.
    PLUVO_TRY(tx.Exec(ctx_,
                      "INSERT INTO document_sections (project_id, section_id, document_id, "
                      "created_at, updated_at) VALUES ('p1', 's1', 'd2', " +
                          t + ", " + t + ")")
                  .error());
    return tx
        .Exec(ctx_, "INSERT INTO documents VALUES ('p1', 'd2', 'd2.md', 'h', 'present', " + t + ")")
        .error();
  });
  PLUVO_EXPECT_OK(ok);

  // Each row names d9, which is never inserted, while project p1 exists and section s1 was
  // committed above. The document is therefore the only parent missing.
  const std::vector<std::string> orphans = {
      "INSERT INTO document_sections (project_id, section_id, document_id, created_at, updated_at) "
      "VALUES ('p1', 's2', 'd9', " +
          t + ", " + t + ")",
      "INSERT INTO document_section_versions VALUES ('v1', 'p1', 'd9', 's1', '# x', 'h', " + t +
          ")",
      "INSERT INTO episode_timelines VALUES ('p1', 'd9', '{}', " + t + ", " + t + ")",
  };
  for (const std::string& sql : orphans) {
    // Every orphan gets a transaction of its own, so one failure cannot hide another. With a
    // deferred key the insert itself succeeds and the lambda returns no error, so the failure has
    // to come from the commit and be passed on by Transaction. SQLite leaves a transaction open
    // when a commit is refused like this, and the next round relies on it having been ended.
    Error err =
        db_->Transaction(ctx_, [&](sqldb::Handle& tx) { return tx.Exec(ctx_, sql).error(); });
    ASSERT_TRUE(err) << sql;
    EXPECT_EQ(sqldb::SQLiteCode(err), SQLITE_CONSTRAINT_FOREIGNKEY) << err.Message();
  }
}

// Deletes in three stages, namely the document, the project and then a library asset, and counts
// rows after each. The order matters: deleting the project first would also empty the document
// tables, and their own link to documents would go unseen.
TEST_F(WorkspaceSchemaTest, DeletingCascades) {
  Seed();
  const std::string& t = testing::kT;
  // Puts one row into each table whose fate is checked below. Where no column list is given,
  // values go by position: the contents row reads p1, d1, version 1, sort order 0, then the
  // snapshot, which must name the same document and version to pass the checks. The relation
  // leaves its document ids empty and so hangs on the project alone.
  const std::string rows =
      "INSERT INTO project_reference_assets (id, project_id, asset_id, created_at, updated_at) "
      "VALUES ('r1', 'p1', 'a1', " +
      t + ", " + t +
      ");"
      "INSERT INTO document_contents VALUES ('p1', 'd1', 1, 0, '" +
      Snapshot("d1", 1) + "', " + t + ", " + t +
      ");"
      "INSERT INTO document_folders (project_id, id, name, created_at, updated_at) VALUES ('p1', "
      "'f1', 'F', " +
      t + ", " + t +
      ");"
      "INSERT INTO document_sections (project_id, section_id, document_id, created_at, updated_at) "
      "VALUES ('p1', 's1', 'd1', " +
      t + ", " + t +
      ");"
      "INSERT INTO document_section_versions VALUES ('v1', 'p1', 'd1', 's1', '# x', 'h', " +
      t +
      ");"
      "INSERT INTO document_relations (id, project_id, created_at, updated_at) VALUES ('rel1', "
      "'p1', " +
      t + ", " + t +
      ");"
      "INSERT INTO document_tool_approvals (project_id, id, tool_name, status, request_json, "
      "created_at) VALUES ('p1', 'ap1', 'write', 'pending', '{}', " +
      t +
      ");"
      "INSERT INTO document_operation_logs VALUES ('p1', 'l1', 'd1', '{}', " +
      t +
      ");"
      "INSERT INTO episode_timelines VALUES ('p1', 'd1', '{}', " +
      t + ", " + t +
      ");"
      "INSERT INTO document_edit_streams (project_id, stream_id, created_at, updated_at) VALUES "
      "('p1', 'st1', " +
      t + ", " + t +
      ");"
      "INSERT INTO project_deletions (project_id, trash_project_dir, created_at) VALUES ('p1', "
      "'/trash/p1', " +
      t + ");";
  // Must stop the test on failure: the checks below expect mostly zero counts, and tables that
  // were never filled would satisfy them without any cascade.
  PLUVO_ASSERT_OK(Exec(rows));

  // Removing the document takes what hangs on it.
  PLUVO_ASSERT_OK(Exec("DELETE FROM documents WHERE id = 'd1'"));
  for (const char* table : {"document_contents", "document_sections", "document_section_versions",
                            "episode_timelines"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  // Folders belong to the project and not to a document, so this row has to survive the first
  // delete and go with the second.
  EXPECT_EQ(Count("document_folders"), 1);

  // Removing the project takes the rest, but the deletion journal outlives it.
  PLUVO_ASSERT_OK(Exec("DELETE FROM projects WHERE id = 'p1'"));
  for (const char* table : {"project_reference_assets", "document_folders", "document_relations",
                            "document_tool_approvals", "document_operation_logs",
                            "document_edit_streams", "documents"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  // The deletion row still names p1 after that project is gone, so it cannot be tied to projects
  // by an enforced foreign key. Adding one would lose the journal or block the delete.
  EXPECT_EQ(Count("project_deletions"), 1);
  // The cascade runs from asset to reference and not back: r1 went with the project, but the asset
  // it pointed at stays. The last stage below needs that asset.
  EXPECT_EQ(Count("library_assets"), 1);

  // Removing a library asset removes the project references to it.
  PLUVO_ASSERT_OK(
      Exec("INSERT INTO projects (id, name, relative_dir, created_at, updated_at) VALUES "
           "('p1', 'P', 'p1', " +
           t + ", " + t + ")"));
  // r1 was removed along with the project, so a new reference is needed, and the project is put
  // back first because the reference requires it. a1 is still the row from Seed.
  PLUVO_ASSERT_OK(
      Exec("INSERT INTO project_reference_assets (id, project_id, asset_id, created_at, "
           "updated_at) VALUES ('r2', 'p1', 'a1', " +
           t + ", " + t + ")"));
  PLUVO_ASSERT_OK(Exec("DELETE FROM library_assets"));
  // The project still exists at this point, so only the removal of the asset can have taken the
  // reference away.
  EXPECT_EQ(Count("project_reference_assets"), 0);
}

// Needs no database and so does without the fixture; the functions work on text and embedded data
// alone.
TEST(SchemaFileTest, RefusesAnythingButNameAndSQLObjects) {
  // The inputs fail at different steps of ParseSchemaObjects. The trailing text makes the parse
  // itself fail, since the parser wants the input to end after the value. "{}" parses but is no
  // array. The others reach the check of each item: one field instead of two, three instead of
  // two, a number as Name, and a string where an object belongs.
  const char* bad[] = {
      "{}",
      "[{\"Name\":\"a\"}]",
      "[{\"Name\":\"a\",\"SQL\":\"x\",\"Extra\":1}]",
      "[{\"Name\":1,\"SQL\":\"x\"}]",
      "[\"CREATE TABLE a (x)\"]",
      "[{\"Name\":\"a\",\"SQL\":\"x\"}] trailing",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseSchemaObjects(text).ok()) << text;
  // The js delimiter is required: the SQL ends in a bracket followed by a quote, which would close
  // a plain raw string too early.
  auto ok = ParseSchemaObjects(R"js([{"Name":"a","SQL":"CREATE TABLE a (x)"}])js");
  PLUVO_ASSERT_OK(ok);
  // Fatal, because the next line reads element 0 and an empty list has none.
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].sql, "CREATE TABLE a (x)");
  // An unknown path has to give an error and not an empty list, which a caller could take for a
  // schema without objects.
  EXPECT_FALSE(EmbeddedSchemaObjects("schema/none.json").ok());
}

}  // namespace
}  // namespace pluvo::repository
