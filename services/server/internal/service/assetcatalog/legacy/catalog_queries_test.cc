// The list views of an older catalog over real files and its projection in a real
// database, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/projects/registry_test_support.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"
#include "services/server/internal/service/assetcatalog/legacy/database_projection.h"

namespace pluvo::service::assetcatalog::legacy {
namespace {

namespace fs = std::filesystem;
using repository::projects::testing::RegistryDatabaseTest;

// Folders, records and links built below carry this scope, and Open hands it to the service. Its
// kind and id must match the scope object that WriteState puts in the state file.
const domain::CatalogScope kListScope{"project", "p1"};

// Two bound presets of the older layout.
constexpr char kPresetLayout[] =
    R"({"schemaVersion":4,"scope":"project","namingPolicy":"stable-english","folders":[)"
    R"({"id":"f-chars","role":"characters","path":"01_Characters","bound":true,"legacyPreset":true},)"
    R"({"id":"f-scenes","role":"scenes","path":"02_Scenes","bound":true,"legacyPreset":true}]})";

// The name is the last segment of the path. "shots/s1" gives "s1"; for "mine" rfind returns npos,
// npos + 1 wraps to 0, and the whole path becomes the name.
domain::CatalogFolder ListedFolder(const std::string& id, const std::string& path) {
  return domain::CatalogFolder{.name = path.substr(path.rfind('/') + 1),
                               .schema_version = domain::kCatalogSchemaVersion,
                               .revision = 1,
                               .id = id,
                               .scope = kListScope,
                               .location = {"library", path}};
}

// Builds a ready local image whose filename comes from the path in the same way as a folder name.
// No file is written, so the record exists only where a test projects it.
domain::CatalogRecord ListedRecord(const std::string& id, const std::string& path,
                                   const std::string& created_at) {
  domain::CatalogRecord r;
  r.schema_version = domain::kCatalogSchemaVersion;
  r.revision = 1;
  r.id = id;
  r.scope = kListScope;
  r.storage_kind = "local";
  r.location = domain::CatalogLocation{"library", path};
  r.kind = "image";
  r.filename = path.substr(path.rfind('/') + 1);
  r.mime_type = "image/png";
  r.status = "ready";
  // The tests that check order give each record its own day, and their expected lists run from the
  // newest day to the oldest.
  r.created_at = created_at;
  r.updated_at = created_at;
  // Two origins, with the upload first. EntriesRunFromFoldersIntoAssets expects the category
  // "browser" for such a record, so the first origin does not simply decide it.
  r.origins = {{.source = "upload"}, {.source = "browser-download"}};
  return r;
}

// Pairs a project directory on disk with rows in the engine's database, so that a test can move
// one side without the other. The state file has to exist before Open, because opening reads it to
// look for a pending operation.
class LegacyListsTest : public RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the repository is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repository::projects::WorkspaceProjectModel row;
    row.id = "p1";
    row.name = "p1";
    row.relative_dir = "p1";
    row.storage_mode = "legacy-files";
    PLUVO_ASSERT_OK(repo_->UpsertProject(ctx_, row));
    fs::create_directories(ProjectDir() + "/library");
    // Revision 3 without a sync status is the starting point. Tests project their rows at 3 as
    // well, so that file and database agree until a test changes one of them.
    WriteState(3, "");
    // The test and the service share this object: Project writes rows through it and the service's
    // list calls read them back.
    projection_ =
        std::make_shared<DatabaseProjection>(repository::assetcatalog::AssetCatalogRepository(db_));
  }

  void TearDown() override {
    // svc_ is null when a test was skipped or never opened a service. Closing comes before the
    // base teardown because the service still holds a projection over the base's database.
    if (svc_) svc_->Close().Ignore();
    RegistryDatabaseTest::TearDown();
  }

  std::string ProjectDir() const { return dir_.path() + "/projects/p1"; }

  // Replaces the whole file and creates missing parent directories, so a test can call it again to
  // change the catalog under an open service.
  void WriteMetadata(const std::string& rel, const std::string& data) {
    fs::path path = ProjectDir() + "/.quorvel-pluvo/" + rel;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before the next call reads it.
    std::ofstream(path, std::ios::binary) << data;
  }
  // extra: further members of the state.
  void WriteState(int64_t revision, const std::string& sync_status, const std::string& extra = "") {
    // An empty sync_status leaves the member out instead of writing an empty string. extra lands
    // right before the closing brace and therefore must bring its own leading comma, as in
    // ,"activeOperationId":"op-1".
    WriteMetadata("asset-catalog-state.json",
                  R"({"schemaVersion":1,"revision":)" + std::to_string(revision) +
                      R"(,"scope":{"kind":"project","id":"p1"},"status":"active")" +
                      (sync_status.empty() ? "" : R"(,"syncStatus":")" + sync_status + "\"") +
                      extra + "}");
  }
  // The folder's file and its directory.
  void AddFolderFiles(const domain::CatalogFolder& folder) {
    // A folder named as the parent of a query needs this file, while a folder that is merely
    // listed needs only its projected row.
    WriteMetadata("assets/folders/" + folder.id + ".json", json::Marshal(folder));
    fs::create_directories(ProjectDir() + "/library/" + folder.location.path);
  }

  // Keeps the service in svc_ so that TearDown closes it. The check is an EXPECT because a gtest
  // ASSERT works only in functions that return void.
  Service& Open() {
    auto svc = Service::Open(ctx_, ProjectDir(), kListScope, projection_);
    EXPECT_TRUE(svc.ok()) << svc.error().Message();
    svc_ = *svc;
    return *svc_;
  }

  // Stores the changes and the revision they bring the projection to. A failed assertion here
  // leaves this helper but does not stop the calling test.
  void Project(int64_t revision, const std::vector<domain::CatalogChange>& changes) {
    PLUVO_ASSERT_OK(projection_->Project(ctx_, kListScope, revision, changes));
  }

  // Keeps page order and duplicates, so comparing the result checks sorting as well as membership.
  static std::vector<std::string> FolderIds(const std::vector<domain::CatalogFolder>& folders) {
    std::vector<std::string> ids;
    for (const domain::CatalogFolder& f : folders) ids.push_back(f.id);
    return ids;
  }
  // Prefixes each id with its type, which lets one list show where a page passes from folders to
  // assets.
  static std::vector<std::string> EntryIds(const DirectoryPage& page) {
    std::vector<std::string> ids;
    for (const DirectoryEntry& e : page.items) {
      ids.push_back(e.type == "folder" ? "folder:" + e.folder->id : "asset:" + e.asset->record.id);
    }
    return ids;
  }

  std::shared_ptr<DatabaseProjection> projection_;
  std::shared_ptr<Service> svc_;
};

// Pages through 450 root folders with the default page size, then checks what a cursor is tied to.
// 450 folders split into 200, 200 and 50, so the last page is short and has no cursor.
TEST_P(LegacyListsTest, FourHundredFiftyFoldersInPagesOf200) {
  std::vector<domain::CatalogChange> changes;
  for (int i = 0; i < 450; ++i) {
    char id[16];
    // Zero padding makes text order equal number order: "f-002" sorts before "f-010", which the
    // checks on the first and last id rely on.
    std::snprintf(id, sizeof(id), "f-%03d", i);
    changes.push_back({.folder = ListedFolder(id, std::string("dir-") + id)});
  }
  // The child sits below dir-f-000, so it is not among the 450 root folders. It is there to make
  // f-000 the one expandable folder.
  changes.push_back({.folder = ListedFolder("f-000-child", "dir-f-000/child")});
  Project(3, changes);
  Service& svc = Open();

  std::vector<size_t> sizes;
  std::vector<std::string> seen;
  FolderQuery query;
  // An empty cursor ends the walk. The limit of five pages stops the test if cursors never run
  // out, and the size check then fails.
  do {
    auto page = svc.Folders(ctx_, query);
    PLUVO_ASSERT_OK(page);
    EXPECT_EQ(page->revision, 3);
    sizes.push_back(page->items.size());
    for (const std::string& id : FolderIds(page->items)) seen.push_back(id);
    // f-000 is on the first page, so expandable ids are checked there.
    if (sizes.size() == 1) {
      EXPECT_EQ(page->expandable_folder_ids, std::vector<std::string>{"f-000"});
      EXPECT_FALSE(page->next_cursor.empty());
    }
    query.cursor = page->next_cursor;
  } while (!query.cursor.empty() && sizes.size() < 5);
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
  ASSERT_EQ(seen.size(), 450u);
  EXPECT_EQ(seen.front(), "f-000");
  EXPECT_EQ(seen.back(), "f-449");

  auto first = svc.Folders(ctx_, {});
  PLUVO_ASSERT_OK(first);
  // A well-formed cursor used with another search is a conflict. Text that does not decode and an
  // unknown root are invalid data instead, so a caller can tell a stale request from a malformed
  // one.
  FolderQuery other{.search = "dir", .cursor = first->next_cursor};
  EXPECT_TRUE(Is(svc.Folders(ctx_, other).error(), domain::ErrCatalogConflict))
      << "a cursor of other filters";
  EXPECT_TRUE(
      Is(svc.Folders(ctx_, {.cursor = "not base64!"}).error(), domain::ErrInvalidCatalogData));
  EXPECT_TRUE(Is(svc.Folders(ctx_, {.root = "trash"}).error(), domain::ErrInvalidCatalogData));
  // Only the state file moves to 4, while the cursor was issued at 3.
  WriteState(4, "");
  EXPECT_TRUE(
      Is(svc.Folders(ctx_, {.cursor = first->next_cursor}).error(), domain::ErrCatalogConflict))
      << "a cursor of another revision";

  // The projection holds both f-000 and its child, yet the call fails because no folder file was
  // written for the parent.
  auto children = svc.Folders(ctx_, {.parent_id = "f-000"});
  EXPECT_TRUE(IsNotExist(children.error())) << "the parent's file is not in the catalog";
}

// An empty preset is hidden when the catalog's sync status is "ready", the projection has no asset
// in it, its directory holds no file and the query does not name it as visible. The steps below
// lift these conditions one at a time.
TEST_P(LegacyListsTest, EmptyPresetFoldersStayHidden) {
  WriteState(3, "ready");
  WriteMetadata("library-layout.json", kPresetLayout);
  const domain::CatalogFolder chars = ListedFolder("f-chars", "01_Characters");
  const domain::CatalogFolder scenes = ListedFolder("f-scenes", "02_Scenes");
  const domain::CatalogFolder own = ListedFolder("f-own", "mine");
  // All three directories start empty on disk. f-scenes shows because of its projected asset, and
  // f-own because the layout does not list it as a preset.
  for (const auto& f : {chars, scenes, own}) AddFolderFiles(f);
  domain::CatalogRecord in_scenes = ListedRecord("a1", "02_Scenes/a1.png", "2024-05-01T08:00:00Z");
  Project(3, {{.folder = chars}, {.folder = scenes}, {.folder = own}, {.record = in_scenes}});
  Service& svc = Open();

  // A failed call yields an empty list, so the comparison fails without reading a page that is not
  // there.
  auto listed = [&](FolderQuery query) {
    auto page = svc.Folders(ctx_, query);
    EXPECT_TRUE(page.ok()) << page.error().Message();
    return page.ok() ? FolderIds(page->items) : std::vector<std::string>{};
  };
  // Entries has to hide the same presets as Folders. The asset a1 is absent from the expected root
  // entries because it lies inside 02_Scenes.
  auto entries = [&]() {
    auto page = svc.Entries(ctx_, {});
    EXPECT_TRUE(page.ok()) << page.error().Message();
    return page.ok() ? EntryIds(*page) : std::vector<std::string>{};
  };
  auto layout = svc.Layout(ctx_);
  PLUVO_ASSERT_OK(layout);
  ASSERT_EQ(layout->folders.size(), 2u);
  EXPECT_EQ(layout->folders[0].id, "f-chars");
  EXPECT_EQ(listed({}), (std::vector<std::string>{"f-scenes", "f-own"}))
      << "the scenes preset holds an asset in the projection";
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder:f-scenes", "folder:f-own"}));
  // Naming the hidden preset, for example because it is the folder on display, brings it back
  // without changing the catalog.
  EXPECT_EQ(listed({.visible_folder_id = "f-chars"}),
            (std::vector<std::string>{"f-chars", "f-scenes", "f-own"}));

  // No row changes here. The directory is looked at again on each call, so adding the file shows
  // the preset and removing it hides the preset again.
  std::ofstream(ProjectDir() + "/library/01_Characters/hero.png") << "png";
  EXPECT_EQ(listed({}), (std::vector<std::string>{"f-chars", "f-scenes", "f-own"}))
      << "a file on disk shows it";
  fs::remove(ProjectDir() + "/library/01_Characters/hero.png");
  EXPECT_EQ(listed({}).size(), 2u);
  WriteState(3, "offline");
  EXPECT_EQ(listed({}).size(), 3u) << "only a ready catalog hides presets";
  WriteState(3, "ready");
  // With status "ready" a missing layout fails the whole listing. The 450-folder test also has no
  // layout file but lists normally, since its state has no sync status.
  fs::remove(ProjectDir() + "/.quorvel-pluvo/library-layout.json");
  EXPECT_TRUE(IsNotExist(svc.Folders(ctx_, {}).error()));
  EXPECT_TRUE(IsNotExist(svc.Layout(ctx_).error()));
}

// One cursor runs through subfolders first and then assets. The tricky places are a page that the
// folders fill exactly and a page that holds both types.
TEST_P(LegacyListsTest, EntriesRunFromFoldersIntoAssets) {
  const domain::CatalogFolder shots = ListedFolder("f-shots", "shots");
  AddFolderFiles(shots);
  std::vector<domain::CatalogChange> changes = {{.folder = shots}};
  // These subfolders have rows but no files, which is enough because they are listed and never
  // asked for as a parent.
  for (const char* sub : {"s1", "s2", "s3"}) {
    changes.push_back(
        {.folder = ListedFolder(std::string("f-") + sub, std::string("shots/") + sub)});
  }
  changes.push_back({.record = ListedRecord("a1", "shots/a1.png", "2024-05-03T08:00:00Z")});
  changes.push_back({.record = ListedRecord("a2", "shots/a2.png", "2024-05-02T08:00:00Z")});
  // This asset is in shots/s1 and must not appear in any page of shots, which lists direct
  // children.
  changes.push_back({.record = ListedRecord("a9", "shots/s1/a9.png", "2024-05-01T08:00:00Z")});
  Project(3, changes);
  Service& svc = Open();

  // The limit equals the number of subfolders. The first page is full without an asset, so its
  // cursor must still be set or a1 and a2 would be lost.
  EntriesRequest request{.query = {.folder_id = "f-shots", .limit = 3}};
  auto first = svc.Entries(ctx_, request);
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(EntryIds(*first),
            (std::vector<std::string>{"folder:f-s1", "folder:f-s2", "folder:f-s3"}));
  ASSERT_TRUE(first->current_folder);
  EXPECT_EQ(first->current_folder->id, "f-shots");
  // The folder itself is reported as current_folder, so a top-level folder has no ancestors.
  EXPECT_TRUE(first->ancestors.empty());
  ASSERT_FALSE(first->next_cursor.empty()) << "the folders filled the page exactly";
  request.query.cursor = first->next_cursor;
  auto second = svc.Entries(ctx_, request);
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(EntryIds(*second), (std::vector<std::string>{"asset:a1", "asset:a2"}));
  EXPECT_EQ(second->items[0].asset->source_category, "browser");
  // Two assets under a limit of 3 end the list, and the cursor is empty.
  EXPECT_EQ(second->next_cursor, "");

  // Assigning a new request also clears the old cursor. With a limit of 2 the pages are s1 and s2,
  // then s3 and a1, then a2.
  request = {.query = {.folder_id = "f-shots", .limit = 2}};
  auto folders_only = svc.Entries(ctx_, request);
  PLUVO_ASSERT_OK(folders_only);
  EXPECT_EQ(EntryIds(*folders_only), (std::vector<std::string>{"folder:f-s1", "folder:f-s2"}));
  request.query.cursor = folders_only->next_cursor;
  auto mixed = svc.Entries(ctx_, request);
  PLUVO_ASSERT_OK(mixed);
  EXPECT_EQ(EntryIds(*mixed), (std::vector<std::string>{"folder:f-s3", "asset:a1"}));
  request.query.cursor = mixed->next_cursor;
  auto last = svc.Entries(ctx_, request);
  PLUVO_ASSERT_OK(last);
  EXPECT_EQ(EntryIds(*last), (std::vector<std::string>{"asset:a2"}));

  struct Case {
    std::string name;
    EntriesRequest request;
    Error want;
  };
  // The 33 matches repeat one id, so the limit counts entries before any merging of duplicates.
  // The last row differs from the request that issued its cursor only in the limit, 3 instead of
  // 2, which shows that the limit is part of what a cursor is bound to.
  const std::vector<Case> refused = {
      {"unknown root", {.root = "trash"}, domain::ErrInvalidCatalogData},
      {"folder id against the id rule",
       {.query = {.folder_id = "../x"}},
       domain::ErrInvalidCatalogData},
      {"too many folder matches",
       {.folder_matches = std::vector<std::string>(33, "f-s1")},
       domain::ErrInvalidCatalogData},
      {"missing folder", {.query = {.folder_id = "f-gone"}}, domain::ErrCatalogRecordNotFound},
      {"folder of another root",
       {.query = {.folder_id = "f-shots"}, .root = "legacy-work"},
       domain::ErrInvalidCatalogData},
      {"cursor of another request",
       {.query = {.folder_id = "f-shots", .cursor = mixed->next_cursor, .limit = 3}},
       domain::ErrCatalogConflict},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(svc.Entries(ctx_, c.request).error(), c.want));
  }
}

// Five records on five days come back newest first, in pages of 2, 2 and 1. The second half moves
// the state file and the projection apart and together again.
TEST_P(LegacyListsTest, QueryPagesAtTheCatalogRevision) {
  std::vector<domain::CatalogChange> changes;
  for (int i = 0; i < 5; ++i) {
    changes.push_back(
        {.record = ListedRecord("a" + std::to_string(i), "a" + std::to_string(i) + ".png",
                                "2024-05-0" + std::to_string(i + 1) + "T08:00:00Z")});
  }
  Project(3, changes);
  Service& svc = Open();

  QueryRequest request{.limit = 2};
  std::vector<std::string> ids;
  // The walk should stop on its third page. If cursors did not end, the extra ids would make the
  // comparison below fail.
  for (int page_number = 0; page_number < 5; ++page_number) {
    auto page = svc.Query(ctx_, request);
    PLUVO_ASSERT_OK(page);
    EXPECT_EQ(page->revision, 3);
    // The state file has no sync status here, so its status "active" is reported; once a sync
    // status is written, that is reported instead.
    EXPECT_EQ(page->sync_state, "active");
    for (const BrowseAsset& a : page->items) ids.push_back(a.record.id);
    request.cursor = page->next_cursor;
    if (request.cursor.empty()) break;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a4", "a3", "a2", "a1", "a0"}));

  auto first = svc.Query(ctx_, {.limit = 2});
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(
      Is(svc.Query(ctx_, {.search = "a1", .cursor = first->next_cursor, .limit = 2}).error(),
         domain::ErrCatalogConflict));
  EXPECT_TRUE(
      Is(svc.Query(ctx_, {.selection = domain::CatalogSelection{{"image", "poster"}}}).error(),
         domain::ErrInvalidCatalogData));
  // The file is now at 4 and the rows at 3. The revision gap causes the refusal, not
  // "needs-repair", since the same state is served once the projection catches up.
  WriteState(4, "needs-repair");
  EXPECT_TRUE(Is(svc.Query(ctx_, {}).error(), domain::ErrCatalogConflict))
      << "the projection is behind the catalog";
  // An empty change list still raises the projection to 4 and leaves its five rows in place.
  Project(4, {});
  auto caught_up = svc.Query(ctx_, {});
  PLUVO_ASSERT_OK(caught_up);
  EXPECT_EQ(caught_up->sync_state, "needs-repair");
  EXPECT_EQ(caught_up->items.size(), 5u);
  // The revisions agree again, so the refusal comes from the pending operation alone. Its message
  // is the read-only text followed by the reason.
  WriteState(4, "", R"(,"activeOperationId":"op-1")");
  EXPECT_EQ(svc.Query(ctx_, {}).error().Message(),
            "素材库当前为只读: pending catalog operation requires recovery");
}

// Takes a picture of tables and files, calls the write methods and compares. This catches a method
// that returns the right error after it has already changed something.
TEST_P(LegacyListsTest, WritesLeaveFilesAndRowsAlone) {
  const domain::CatalogFolder folder = ListedFolder("f-own", "mine");
  AddFolderFiles(folder);
  Project(3, {{.folder = folder},
              {.record = ListedRecord("a1", "mine/a1.png", "2024-05-01T08:00:00Z")}});
  Service& svc = Open();
  // Each table gives its row count and highest revision, and each path under the project gives its
  // content, metadata files included.
  auto rows = [&] {
    std::vector<std::string> out;
    for (const char* table :
         {"library_assets", "library_folders", "library_references", "library_revisions"}) {
      // COALESCE is needed because MAX over an empty table is NULL, and joining NULL to text gives
      // NULL. An empty table reads "0|" instead.
      auto dump = db_->Select<std::string>(
          ctx_, std::string("SELECT CAST(COUNT(*) AS TEXT) || '|' || COALESCE(CAST(MAX(revision) "
                            "AS TEXT), '') FROM ") +
                    table);
      EXPECT_TRUE(dump.ok()) << dump.error().Message();
      if (dump.ok()) out.insert(out.end(), dump->begin(), dump->end());
    }
    for (const auto& e : fs::recursive_directory_iterator(ProjectDir())) {
      std::ifstream in(e.path(), std::ios::binary);
      out.push_back(
          e.path().string() + "=" +
          (e.is_directory() ? "<dir>" : std::string(std::istreambuf_iterator<char>(in), {})));
    }
    return out;
  };
  const auto before = rows();
  assetstorage::StringReader body("png");
  // The calls run while the array is being built, before the first check. a1 and f-own exist in
  // the projection, so a refusal cannot be blamed on an unknown id.
  const Error errors[] = {
      svc.Move(ctx_, "a1", {.operation_id = "o1", .expected_revision = 1, .folder_id = "f-own"})
          .error(),
      svc.Trash(ctx_, "a1", {.operation_id = "o1", .expected_revision = 1}).error(),
      svc.Restore(ctx_, "a1", {.operation_id = "o1", .expected_revision = 1}).error(),
      svc.Relink(ctx_, "a1", {.operation_id = "o1", .expected_revision = 1}).error(),
      svc.WriteLinks(ctx_, "o1", {}),
      svc.TrashBatch(ctx_, "o1", {{.id = "a1", .expected_revision = 1}}),
      svc.Execute(ctx_, {}),
      svc.MetadataStore().Put(ctx_, {}),
      svc.CreateFolder(ctx_, {.operation_id = "o1", .parent_id = "f-own", .name = "x"}).error(),
      svc.CreateLibraryFolder(ctx_, {.operation_id = "o1", .name = "New"}).error(),
      svc.RenameFolder(ctx_, "f-own", {.operation_id = "o1", .expected_revision = 1, .name = "x"})
          .error(),
      svc.UpdateLibraryFolder(ctx_, "f-own", {.operation_id = "o1", .name = "x"}).error(),
      svc.Update(ctx_, "a1", {.operation_id = "o1", .expected_revision = 1, .filename = "b.png"})
          .error(),
      svc.Import(ctx_, body, {.operation_id = "o1", .filename = "b.png"}).error(),
      svc.ImportLinked(ctx_, "https://example.com/b.png", {.operation_id = "o1"}).error(),
      svc.ImportLocalBatch(ctx_, {.operation_id = "o1", .files = {{.path = "/etc/hosts"}}}, {})
          .error(),
      svc.MutateBatch(ctx_, {.operation_id = "o1", .action = "trash", .items = {{.id = "a1"}}})
          .error(),
      svc.EnsureProjectLocalAsset(ctx_, svc, "a1", {.operation_id = "o1"}).error(),
      svc.ReplaceLinks(ctx_, "o1", "document", "d1", {}),
  };
  for (const Error& err : errors) {
    // The exact text matters: a suffix after it would mean a pending operation and not the plain
    // refusal of writes.
    EXPECT_EQ(err.Message(), "素材库当前为只读");
  }
  EXPECT_EQ(rows(), before);
}

// The link points to an asset without a record, and it still comes back: links are returned as
// projected, without looking up the asset.
TEST_P(LegacyListsTest, OwnerLinksComeFromTheProjection) {
  domain::CatalogLink link;
  link.schema_version = domain::kCatalogSchemaVersion;
  link.revision = 1;
  link.scope = kListScope;
  link.kind = std::string(domain::kLinkDocumentBinding);
  link.owner_id = link.document_id = "d1";
  link.asset_id = "a-gone";
  link.id = domain::CatalogUseID("project", "p1", link.kind, "d1", 0);
  Project(3, {{.link = link}});
  Service& svc = Open();
  auto links = svc.OwnerLinks(ctx_, domain::kLinkDocumentBinding, "d1");
  PLUVO_ASSERT_OK(links);
  EXPECT_EQ(*links, std::vector<domain::CatalogLink>{link});
  // An owner without links gives an empty list, not an error.
  links = svc.OwnerLinks(ctx_, domain::kLinkDocumentBinding, "d2");
  PLUVO_ASSERT_OK(links);
  EXPECT_TRUE(links->empty());
}

// Runs each test above once per engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, LegacyListsTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::assetcatalog::legacy
