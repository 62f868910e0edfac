// The projection of an older catalog into the library tables, with the owners' bindings,
// on SQLite and PostgreSQL.
#include "services/server/internal/repository/assetcatalog/catalog_projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/projects/registry_test_support.h"

namespace pluvo::repository::assetcatalog {
namespace {

// Drives the projection from change lists down to the tables, on each engine the suites are
// instantiated for. Small builders make records, folders and links of project p1, and the fixture
// seeds two projects with a task each, so that owners in a foreign project exist. Most write tests
// take a text snapshot of the library and owner tables and compare it after a replay or a refused
// change, so a stray write in one of those tables shows up. A second fixture builds on the first
// and loads a small folder tree for the folder, location and hash reads.
const domain::CatalogScope kP1{"project", "p1"};

// Times and sizes are fixed, so two calls with the same arguments give equal records; the replay
// tests need this, since they count on unchanged payloads. The record a1 gets the location key
// library/images/a1.png.
domain::CatalogRecord ProjectedRecord(const std::string& id, int64_t revision = 1) {
  domain::CatalogRecord r;
  r.schema_version = domain::kCatalogSchemaVersion;
  r.revision = revision;
  r.id = id;
  r.scope = kP1;
  r.storage_kind = "local";
  r.location = domain::CatalogLocation{"library", "images/" + id + ".png"};
  r.kind = "image";
  r.filename = id + ".png";
  r.mime_type = "image/png";
  r.size_bytes = 3;
  r.status = "ready";
  r.created_at = "2024-05-01T08:00:00Z";
  r.updated_at = "2024-05-02T08:00:00Z";
  return r;
}

domain::CatalogFolder ProjectedFolder(const std::string& id, const std::string& path,
                                      int64_t revision = 1) {
  // For a path without a slash rfind returns npos, and adding 1 wraps it to 0, so the whole path
  // becomes the name: images stays images, and images/cats gives cats.
  return domain::CatalogFolder{.name = path.substr(path.rfind('/') + 1),
                               .schema_version = domain::kCatalogSchemaVersion,
                               .revision = revision,
                               .id = id,
                               .scope = kP1,
                               .location = {"library", path}};
}

domain::CatalogLink ProjectedLink(std::string_view kind, const std::string& owner,
                                  const std::string& asset, int slot = 0) {
  domain::CatalogLink l;
  l.schema_version = domain::kCatalogSchemaVersion;
  l.revision = 1;
  l.scope = kP1;
  l.kind = std::string(kind);
  l.owner_id = owner;
  l.asset_id = asset;
  l.slot_index = slot;
  // The id is derived from scope, kind, owner and slot but not from the asset or the selected
  // flag. Two links that differ only in those share an id and so meet in the same stored row.
  l.id = domain::CatalogUseID(kP1.kind, kP1.id, kind, owner, slot);
  l.created_at = "2024-05-01T08:00:00Z";
  l.updated_at = "2024-05-01T09:00:00Z";
  // These kinds carry extra fields that end up in their owners' rows; the binding test reads
  // character, list-1 and image back from the tables.
  if (kind == domain::kLinkSelectedResource) l.resource_type = "character";
  if (kind == domain::kLinkGenerationList) {
    l.scope_id = "list-1";
    l.media_kind = "image";
  }
  if (kind == domain::kLinkDocumentBinding) l.document_id = owner;
  return l;
}

// Each wrapper fills one part of a change and leaves the others unset, so a test decides the order
// of records, folders and links itself.
domain::CatalogChange RecordChange(domain::CatalogRecord r) { return {.record = std::move(r)}; }
domain::CatalogChange FolderChange(domain::CatalogFolder f) { return {.folder = std::move(f)}; }
domain::CatalogChange LinkChange(domain::CatalogLink l) { return {.link = std::move(l)}; }

class CatalogProjectionTest : public projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before db_ and repo_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    projection_ = std::make_unique<CatalogProjection>(AssetCatalogRepository(db_));
    // The project p2 is there as the foreign owner: its task t2 must not be reachable through
    // links of p1.
    for (const char* id : {"p1", "p2"}) {
      projects::WorkspaceProjectModel row;
      row.id = id;
      row.name = id;
      row.relative_dir = id;
      row.storage_mode = "legacy-files";
      PLUVO_ASSERT_OK(repo_->UpsertProject(ctx_, row));
    }
    AddTask("t1", "p1");
    AddTask("t2", "p2");
  }

  // Inserts the row with plain SQL, since the tests need a task only as an owner that exists. It
  // returns void because the assertion macro leaves the function with a bare return.
  void AddTask(const std::string& id, const std::string& project) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO generation_tasks (id, project_id, kind, route_id, "
                              "family_id, version_id, provider, model, prompt, params_json, "
                              "status, message, created_at, updated_at) VALUES (?, ?, 'image', "
                              "'r', 'f', 'v', 'p', 'm', 'x', '{}', 'queued', '', ?, ?)",
                              id, project, db_->Now(), db_->Now())
                        .error());
  }

  // Fixed to the scope of p1; tests for another scope call projection_ directly.
  Error Project(int64_t revision, const std::vector<domain::CatalogChange>& changes) {
    return projection_->Project(ctx_, kP1, revision, changes);
  }

  // The rows of a table as text, one line per row in key order, without the columns a
  // write stamps with its own time.
  std::vector<std::string> Rows(const std::string& table, const std::vector<std::string>& cols) {
    std::string expr;
    for (const std::string& c : cols) {
      // Joining with a NULL would make the whole line NULL, so each column is replaced by the word
      // null first. The columns id and scope give a line such as f1|project:p1.
      expr += (expr.empty() ? "" : " || '|' || ") + ("COALESCE(CAST(" + c + " AS TEXT), 'null')");
    }
    // The sort uses the first two columns, so cols needs at least two, and together they should
    // tell rows apart; otherwise two snapshots of equal tables could differ in order.
    auto rows = db_->Select<std::string>(
        ctx_, "SELECT " + expr + " FROM " + table + " ORDER BY " + cols[0] + ", " + cols[1]);
    EXPECT_TRUE(rows.ok()) << table << ": " << rows.error().Message();
    // EXPECT_TRUE does not stop the test, so a failed query yields an empty list instead of
    // reading a result that is not there.
    return rows.ok() ? *rows : std::vector<std::string>{};
  }

  // Every projected value and binding.
  std::vector<std::vector<std::string>> Everything() {
    // Tests pick tables by position: 1 is the folders, 4 and 5 the task inputs and outputs, 6 the
    // project references, 7 the selections and 8 the generation lists. A new table belongs at the
    // end, or those numbers shift.
    return {
        Rows("library_assets", {"id", "scope", "location_key", "revision", "folder_id", "status",
                                "payload", "project_id", "rel_path", "url", "created_at"}),
        Rows("library_folders",
             {"id", "scope", "location_key", "revision", "parent_path", "payload"}),
        Rows("library_references", {"id", "removed", "resource_type", "scope", "kind", "owner_id",
                                    "revision", "asset_id", "resolved", "payload"}),
        Rows("library_revisions", {"scope", "revision"}),
        Rows("generation_task_references", {"task_id", "ref_index", "asset_id", "url"}),
        Rows("generation_task_assets", {"task_id", "slot_index", "asset_id", "selected"}),
        Rows("project_reference_assets", {"id", "project_id", "asset_id", "sort_order"}),
        Rows("project_selected_assets",
             {"id", "project_id", "resource_type", "asset_id", "source_task_id", "deleted_at"}),
        Rows("generation_list_assets", {"project_id", "scope_id", "kind", "asset_id"}),
    };
  }

  int64_t Revision() {
    auto r = AssetCatalogRepository(db_).LibraryRevision(ctx_, kP1);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // A failed read gives -1, which no stored revision can equal, as Project accepts only values
    // above 0.
    return r.ok() ? *r : -1;
  }

  std::unique_ptr<CatalogProjection> projection_;
};

TEST_P(CatalogProjectionTest, ReplaysAtOneRevisionAndRefusesOlderChanges) {
  // The output link stands before the record of a1 on purpose of order: ProjectOnce writes all
  // records in a first pass. Entries 3 and 4 are read by index further down, so the folders must
  // keep their places.
  const std::vector<domain::CatalogChange> changes = {
      LinkChange(ProjectedLink(domain::kLinkGenerationOutput, "t1", "a1", 2)),
      RecordChange(ProjectedRecord("a1")),
      RecordChange(ProjectedRecord("a2")),
      FolderChange(ProjectedFolder("f1", "images")),
      FolderChange(ProjectedFolder("f2", "images/cats")),
      LinkChange(ProjectedLink(domain::kLinkProjectReference, "ref-1", "a2")),
  };
  PLUVO_ASSERT_OK(Project(5, changes));
  EXPECT_EQ(Revision(), 5);
  const auto first = Everything();
  // The fifth column is the derived parent: a dot for images, which has no slash, and images for
  // images/cats.
  EXPECT_EQ(first[1],
            (std::vector<std::string>{
                "f1|project:p1|library/images|1|.|" + json::Marshal(changes[3].folder),
                "f2|project:p1|library/images/cats|1|images|" + json::Marshal(changes[4].folder)}));
  EXPECT_EQ(first[5].size(), 1u) << "the link before its record still found the asset";

  PLUVO_ASSERT_OK(Project(5, changes));
  EXPECT_EQ(Everything(), first);
  // Accepted although 4 is below the stored 5: conflicts are decided by the revision of each row,
  // still 1 here, and the scope's revision keeps the greater value.
  PLUVO_ASSERT_OK(Project(4, changes));
  EXPECT_EQ(Everything(), first) << "the scope revision never goes down";

  struct Case {
    std::string name;
    domain::CatalogChange change;
  };
  // Same id and same revision 1 as the stored folder, with only the name changed, so the refusal
  // can come only from the payload comparison.
  domain::CatalogFolder renamed = ProjectedFolder("f1", "images");
  renamed.name = "Pictures";
  domain::CatalogLink reselected = ProjectedLink(domain::kLinkGenerationOutput, "t1", "a1", 2);
  // The flag is not part of the link's id, so this meets the stored link at revision 1 with a
  // different payload.
  reselected.selected = true;
  domain::CatalogRecord newer = ProjectedRecord("a1", 2);
  const std::vector<Case> refused = {
      {"other bytes at the same revision", FolderChange(renamed)},
      {"a link with other bytes", LinkChange(reselected)},
      {"a record of another scope", RecordChange([] {
         // No a9 is stored, so this conflict comes from comparing the change's scope with the
         // scope of the call, not from an existing row.
         domain::CatalogRecord r = ProjectedRecord("a9");
         r.scope = {"project", "p2"};
         return r;
       }())},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Revision 6 would be visible in the snapshot if a refused call still raised the scope's
    // revision.
    EXPECT_TRUE(Is(Project(6, {c.change}), domain::ErrCatalogConflict));
    EXPECT_EQ(Everything(), first);
  }

  // A newer record, then the older change set replayed at a lower revision.
  PLUVO_ASSERT_OK(Project(6, {RecordChange(newer)}));
  const auto moved_on = Everything();
  // The stored a1 now has row revision 2 while the list carries it at 1; that makes the conflict,
  // not the lower scope revision, which was accepted above.
  EXPECT_TRUE(Is(Project(5, changes), domain::ErrCatalogConflict));
  EXPECT_EQ(Everything(), moved_on) << "the whole attempt rolled back";
  EXPECT_EQ(Revision(), 6);

  // Zero fails the revision check and the slash in a/b fails the scope's validation.
  EXPECT_TRUE(Is(Project(0, changes), domain::ErrInvalidCatalogData));
  EXPECT_TRUE(
      Is(projection_->Project(ctx_, {"project", "a/b"}, 1, {}), domain::ErrInvalidCatalogData));
}

TEST_P(CatalogProjectionTest, RestoresBindingsIntoTheOwnersTables) {
  // The asset has to be there first, as a link to a missing asset is stored but binds nothing.
  PLUVO_ASSERT_OK(Project(1, {RecordChange(ProjectedRecord("a1"))}));
  domain::CatalogLink input = ProjectedLink(domain::kLinkGenerationInput, "t1", "a1", 0);
  domain::CatalogLink output = ProjectedLink(domain::kLinkGenerationOutput, "t1", "a1", 1);
  output.selected = true;
  domain::CatalogLink reference = ProjectedLink(domain::kLinkProjectReference, "ref-1", "a1");
  reference.identity_key = "hero";
  reference.sort_order = 3;
  domain::CatalogLink selected = ProjectedLink(domain::kLinkSelectedResource, "sel-1", "a1");
  // No task of this name is inserted. The selection is still bound and only its source task is
  // dropped.
  selected.source_task_id = "t-gone";
  domain::CatalogLink list = ProjectedLink(domain::kLinkGenerationList, "list-owner", "a1");
  domain::CatalogLink document = ProjectedLink(domain::kLinkDocumentBinding, "d1", "a1");
  // One link for each of six kinds; the two counts of 6 below depend on the length of this list.
  const std::vector<domain::CatalogLink> present = {input,    output, reference,
                                                    selected, list,   document};
  std::vector<domain::CatalogChange> changes;
  for (const domain::CatalogLink& l : present) changes.push_back(LinkChange(l));
  PLUVO_ASSERT_OK(Project(2, changes));

  auto bound = Everything();
  // The slot of the link becomes ref_index, and the address is made from the asset id.
  EXPECT_EQ(bound[4], std::vector<std::string>{"t1|0|a1|/api/v1/media-assets/a1/content"});
  // The first 1 is the slot and the last one the selected flag.
  EXPECT_EQ(bound[5], std::vector<std::string>{"t1|1|a1|1"});
  EXPECT_EQ(bound[6], std::vector<std::string>{"ref-1|p1|a1|3"});
  EXPECT_EQ(bound[7], std::vector<std::string>{"sel-1|p1|character|a1|null|null"})
      << "a source task that does not exist is left out";
  EXPECT_EQ(bound[8], std::vector<std::string>{"p1|list-1|image|a1"});
  // The snapshot has no table for document bindings, so this count is where the sixth link is seen
  // to be resolved.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_references WHERE resolved = 1"), 6);
  auto unresolved = projection_->UnresolvedLinks(ctx_, kP1);
  PLUVO_ASSERT_OK(unresolved);
  EXPECT_TRUE(unresolved->empty());

  changes.clear();
  // Taken by value, so that present stays as it was. The revision must rise along with the flag:
  // setting removed changes the payload, and a changed payload at revision 1 would be a conflict.
  for (domain::CatalogLink l : present) {
    l.revision = 2;
    l.removed = true;
    changes.push_back(LinkChange(l));
  }
  PLUVO_ASSERT_OK(Project(3, changes));
  auto removed = Everything();
  // Table 7 is left out because its row stays and only gets a deletion time, which is checked
  // next.
  for (size_t table : {4, 5, 6, 8}) {
    EXPECT_TRUE(removed[table].empty()) << table;
  }
  ASSERT_EQ(removed[7].size(), 1u);
  // The deletion time is the last column listed for this table, so the text after the last bar is
  // its value.
  EXPECT_NE(removed[7][0].substr(removed[7][0].rfind('|') + 1), "null")
      << "a selection is deleted softly";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_references WHERE removed = 1"), 6)
      << "removed links keep their rows";
  auto links = projection_->OwnerLinks(ctx_, kP1, domain::kLinkGenerationOutput, "t1");
  PLUVO_ASSERT_OK(links);
  ASSERT_EQ(links->size(), 1u);
  // Read from the decoded payload, so this shows that the stored JSON was replaced too, not just
  // the removed column.
  EXPECT_TRUE((*links)[0].removed);
}

TEST_P(CatalogProjectionTest, LinksWhoseOwnersAreGoneOrForeign) {
  PLUVO_ASSERT_OK(Project(1, {RecordChange(ProjectedRecord("a1"))}));
  // Unresolved: stored, no binding written.
  const std::vector<domain::CatalogLink> unresolved = {
      ProjectedLink(domain::kLinkGenerationOutput, "t1", "a-gone", 0),
      ProjectedLink(domain::kLinkGenerationOutput, "t-gone", "a1", 0),
  };
  for (const domain::CatalogLink& l : unresolved) {
    // Both calls succeed: a missing asset or task leaves the link unresolved and is no error.
    // Using scope revision 2 twice is fine, as it only must not be zero or negative.
    PLUVO_ASSERT_OK(Project(2, {LinkChange(l)}));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_task_assets"), 0);
  auto listed = projection_->UnresolvedLinks(ctx_, kP1);
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The ids are derived, so the test does not spell them out and checks only that they rise.
  EXPECT_LT((*listed)[0].id, (*listed)[1].id);

  struct Case {
    std::string name;
    domain::CatalogLink link;
    Error want;
  };
  domain::CatalogLink workspace_selection =
      ProjectedLink(domain::kLinkSelectedResource, "sel-1", "a1");
  // The case below passes this same scope to Project, so the scope comparison in ProjectOnce holds
  // and the refusal comes from handling the link itself, as invalid data rather than a conflict.
  workspace_selection.scope = {"workspace", "ws"};
  // Puts a reference row of p2 under the id that a link of p1 will name as its owner; projecting
  // that link must not take the row over.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO project_reference_assets (id, project_id, asset_id, "
                            "created_at, updated_at) VALUES ('ref-p2', 'p2', 'a1', ?, ?)",
                            db_->Now(), db_->Now())
                      .error());
  // A missing owner leaves a link unresolved, but an owner that exists in another project is a
  // conflict. The task t2 belongs to p2.
  const std::vector<Case> cases = {
      {"task of another project", ProjectedLink(domain::kLinkGenerationInput, "t2", "a1", 0),
       domain::ErrCatalogConflict},
      {"reference row of another project",
       ProjectedLink(domain::kLinkProjectReference, "ref-p2", "a1"), domain::ErrCatalogConflict},
      {"selection in a workspace scope", workspace_selection, domain::ErrInvalidCatalogData},
  };
  // Taken after the insert above, so it holds the row ref-p2; an equal snapshot later shows that
  // neither that row nor the link table changed.
  const auto before = Everything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = projection_->Project(ctx_, c.link.scope, 3, {LinkChange(c.link)});
    EXPECT_TRUE(Is(err, c.want)) << err.Message();
    EXPECT_EQ(Everything(), before);
  }
}

TEST_P(CatalogProjectionTest, ReadsRecordsOfTheScopeOnly) {
  PLUVO_ASSERT_OK(Project(1, {RecordChange(ProjectedRecord("a1"))}));
  auto record = projection_->Record(ctx_, kP1, "a1");
  PLUVO_ASSERT_OK(record);
  // Compared with a freshly built record, so a field lost on the way through the stored JSON would
  // fail here.
  EXPECT_EQ(*record, ProjectedRecord("a1"));
  // The id exists but under p1, so a look-up that ignored the scope would find it.
  EXPECT_TRUE(Is(projection_->Record(ctx_, {"project", "p2"}, "a1").error(),
                 domain::ErrCatalogRecordNotFound));
  EXPECT_TRUE(Is(projection_->Record(ctx_, kP1, "a2").error(), domain::ErrCatalogRecordNotFound));
}

// Adds a small tree to the seeded projects: images with several children, an empty folder, and two
// folders that the directory reads must leave out.
class CatalogFolderQueriesTest : public CatalogProjectionTest {
 protected:
  void SetUp() override {
    CatalogProjectionTest::SetUp();
    // A failed assertion in the parent's SetUp returns only from there, so projection_ may still
    // be null at this point.
    if (IsSkipped() || HasFatalFailure()) return;
    // The names 50%_off and 50xxoff differ just where wildcards would match: unescaped, a search
    // for 50%_ would find both.
    domain::CatalogFolder odd = ProjectedFolder("f-odd", "images/50%_off");
    domain::CatalogFolder plain = ProjectedFolder("f-plain", "images/50xxoff");
    // This folder and f-work lie under images like the others. One is virtual and the other has a
    // different root, so a query that loses either condition returns an extra id.
    domain::CatalogFolder virtual_folder = ProjectedFolder("f-virtual", "images/v");
    virtual_folder.is_virtual = true;
    domain::CatalogFolder work = ProjectedFolder("f-work", "images/w");
    work.location.root = "legacy-work";
    domain::CatalogRecord inside = ProjectedRecord("a1");
    // Moves the asset below images/cats, so that this folder has contents without having a
    // sub-folder.
    inside.location = domain::CatalogLocation{"library", "images/cats/a1.png"};
    PLUVO_ASSERT_OK(Project(
        1,
        {FolderChange(ProjectedFolder("f-images", "images")),
         FolderChange(ProjectedFolder("f-cats", "images/cats")),
         FolderChange(ProjectedFolder("f-dogs", "images/dogs")),
         FolderChange(ProjectedFolder("f-empty", "empty")), FolderChange(odd), FolderChange(plain),
         FolderChange(virtual_folder), FolderChange(work), RecordChange(inside)}));
  }

  std::vector<std::string> Ids(const Result<std::vector<domain::CatalogFolder>>& folders) {
    EXPECT_TRUE(folders.ok()) << folders.error().Message();
    std::vector<std::string> ids;
    if (folders.ok()) {
      for (const domain::CatalogFolder& f : *folders) ids.push_back(f.id);
    }
    return ids;
  }
};

TEST_P(CatalogFolderQueriesTest, ChildrenSearchesParentsAndContents) {
  // By location key the children run 50%_off, 50xxoff, cats, dogs, and the limit of 2 cuts after
  // f-plain, which is the cursor of the next call.
  EXPECT_EQ(Ids(projection_->CatalogFolders(ctx_, kP1, "library", "images", "", 2)),
            (std::vector<std::string>{"f-odd", "f-plain"}));
  EXPECT_EQ(Ids(projection_->CatalogFolders(ctx_, kP1, "library", "images", "f-plain", 10)),
            (std::vector<std::string>{"f-cats", "f-dogs"}))
      << "virtual folders and other roots stay out";
  // The dot is the parent stored for a path without a slash.
  EXPECT_EQ(Ids(projection_->CatalogFolders(ctx_, kP1, "library", ".", "", 10)),
            (std::vector<std::string>{"f-empty", "f-images"}));
  EXPECT_TRUE(Is(projection_->CatalogFolders(ctx_, kP1, "library", "images", "f-gone", 10).error(),
                 domain::ErrCatalogRecordNotFound));

  EXPECT_EQ(Ids(projection_->SearchCatalogFolders(ctx_, kP1, "library", "50%_", "", 10)),
            std::vector<std::string>{"f-odd"})
      << "percent and underscore match only themselves";
  // Capital letters match the lower-case key, and the order is by id here, so f-cats and f-dogs
  // fall before the cursor. The ids f-virtual and f-work sort after it but are still left out.
  EXPECT_EQ(Ids(projection_->SearchCatalogFolders(ctx_, kP1, "library", "IMAGES", "f-dogs", 10)),
            (std::vector<std::string>{"f-images", "f-odd", "f-plain"}));

  // The folder images/cats holds only an asset and empty holds nothing, so neither is the parent
  // of a folder.
  auto parents = projection_->CatalogFolderParents(ctx_, kP1, "library",
                                                   {"images", "empty", "images/cats"}, {});
  PLUVO_ASSERT_OK(parents);
  EXPECT_EQ(*parents, std::vector<std::string>{"images"});
  // Hiding these four is enough; the virtual folder and the one of the other root do not count as
  // children anyway.
  parents = projection_->CatalogFolderParents(ctx_, kP1, "library", {"images"},
                                              {"f-cats", "f-dogs", "f-odd", "f-plain"});
  PLUVO_ASSERT_OK(parents);
  EXPECT_TRUE(parents->empty()) << "only hidden children";
  parents = projection_->CatalogFolderParents(ctx_, kP1, "library", {}, {});
  PLUVO_ASSERT_OK(parents);
  EXPECT_TRUE(parents->empty());

  struct Case {
    std::string name;
    domain::CatalogFolder folder;
    bool want;
  };
  // The folder f-x is not stored: the check works only from the id and location it is given. An
  // underscore read as a wildcard would match images/cats and find the asset there.
  const std::vector<Case> cases = {
      {"an asset below", ProjectedFolder("f-cats", "images/cats"), true},
      {"sub-folders", ProjectedFolder("f-images", "images"), true},
      {"nothing", ProjectedFolder("f-empty", "empty"), false},
      {"underscore taken literally", ProjectedFolder("f-x", "images/c_ts"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto has = projection_->CatalogFolderHasContents(ctx_, kP1, c.folder);
    PLUVO_ASSERT_OK(has);
    EXPECT_EQ(*has, c.want);
  }
  domain::CatalogLink placed = ProjectedLink(domain::kLinkDocumentBinding, "d1", "a1");
  // The folder was empty in the cases above, so this one link alone turns the answer to true.
  placed.folder_id = "f-empty";
  PLUVO_ASSERT_OK(Project(2, {LinkChange(placed)}));
  auto has = projection_->CatalogFolderHasContents(ctx_, kP1, ProjectedFolder("f-empty", "empty"));
  PLUVO_ASSERT_OK(has);
  EXPECT_TRUE(*has) << "a link placed in the folder";

  // The first key belongs to an asset and the second to a folder; x matches nothing and is left
  // out without an error.
  auto at = projection_->CatalogLocationIDs(ctx_, kP1,
                                            {"library/images/cats/a1.png", "library/empty", "x"});
  PLUVO_ASSERT_OK(at);
  EXPECT_EQ(at->record_ids, std::vector<std::string>{"a1"});
  EXPECT_EQ(at->folder_ids, std::vector<std::string>{"f-empty"});
  // One key above the limit. The size is checked before any query, so repeating the same key is
  // enough.
  EXPECT_TRUE(
      Is(projection_->CatalogLocationIDs(ctx_, kP1, std::vector<std::string>(4097, "k")).error(),
         domain::ErrInvalidCatalogData));
  // The builder leaves the content hash empty and sets a ready, local record, so a1 qualifies; the
  // folders are in another table.
  auto candidates = projection_->CatalogHashCandidates(ctx_, kP1, 10);
  PLUVO_ASSERT_OK(candidates);
  ASSERT_EQ(candidates->size(), 1u);
  EXPECT_EQ((*candidates)[0].id, "a1");
}

// A parameterised suite runs only where it is instantiated, and GoogleTest by default reports one
// that is not as a failure.
INSTANTIATE_TEST_SUITE_P(Engines, CatalogProjectionTest, projects::testing::kEngines,
                         projects::testing::EngineName);
// The derived fixture needs its own instantiation. It runs only the tests declared for it, not
// those of CatalogProjectionTest again.
INSTANTIATE_TEST_SUITE_P(Engines, CatalogFolderQueriesTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::assetcatalog
