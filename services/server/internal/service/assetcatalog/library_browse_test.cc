/*
 * Runs the library's browse calls against a real database, once for each engine listed at the end.
 * Tests seed assets either as rows written directly, which is quick and allows states that uploads
 * do not produce, or through the service's own calls, and then page with Query, Folders and
 * Entries. The recurring subject is when a cursor still holds: it must survive another page size
 * in Query and newly filled media facts, and must become ErrCatalogConflict after a different
 * request or a changed listing. Seeding therefore comes before the first page unless the change
 * itself is under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/transaction.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"

namespace pluvo::service::assetcatalog {
namespace {

using testing::kLibraryScope;

// A library record as an upload leaves it, without going through the store.
domain::CatalogRecord UploadedRecord(const std::string& id, const std::string& filename,
                                     const std::string& kind = "image") {
  // No content is stored behind this record, so it suits tests that list assets and not ones that
  // read their bytes. Tests change single fields before passing it to AddAssets.
  domain::CatalogRecord r;
  r.schema_version = 1;
  // Updates that name an expected revision of 1 rely on this value.
  r.revision = 1;
  r.id = id;
  r.scope = kLibraryScope;
  r.storage_kind = "local";
  // The id's first two characters form the directory: AssetID(0) gives "00/", then the id, then
  // "/source.png".
  r.location = domain::CatalogLocation{"library", id.substr(0, 2) + "/" + id + "/source.png"};
  r.kind = kind;
  r.filename = filename;
  r.mime_type = kind + "/x";
  r.size_bytes = 1;
  r.status = "ready";
  r.origins = {{.source = "upload"}};
  r.created_at = "2024-05-01T08:00:00Z";
  r.updated_at = r.created_at;
  return r;
}

std::string AssetID(int i) {
  // 32 hex digits and the terminating zero.
  char id[33];
  // Zero padding makes text order equal to number order, so AssetID(0) sorts before AssetID(1) and
  // so on. Index 0 gives 31 zeros and a 1, index 9 ends in "a".
  std::snprintf(id, sizeof id, "%032x", i + 1);
  return id;
}

// Keeps the page's order; tests that care only about membership sort the result themselves.
std::vector<std::string> Ids(const QueryPage& page) {
  std::vector<std::string> ids;
  for (const BrowseAsset& a : page.items) ids.push_back(a.record.id);
  return ids;
}

class LibraryBrowseTest : public testing::LibraryTest {
 protected:
  // Writes the records with their bookkeeping rows in one transaction, as many uploads would.
  void AddAssets(const std::vector<domain::CatalogRecord>& records) {
    // The revision is bumped once for the whole batch, after its rows, so a first call leaves the
    // library at revision 1 however many assets it adds. An error from any statement is returned
    // from the callback at once.
    PLUVO_ASSERT_OK(repository::Transaction(ctx_, *db_, [&](sqldb::Handle& tx) -> Error {
      for (const domain::CatalogRecord& r : records) {
        PLUVO_TRY(library_->repo().ProjectCatalogRecord(ctx_, tx, r));
        // Prefixing the asset id gives each row its own operation id. Because ids are inserted as
        // they are, a second call in one test must use fresh indices.
        PLUVO_TRY(tx.Exec(ctx_,
                          "INSERT INTO library_imports (operation_id, asset_id, request_hash, "
                          "created_at) VALUES (?, ?, 'h', ?)",
                          "op-" + r.id, r.id, tx.Now())
                      .error());
      }
      return library_->repo().BumpLibraryRevision(ctx_, tx, kLibraryScope);
    }));
  }

  // Uses AssetID(0) to AssetID(n - 1). All are named "a.png", so a search for "a" finds each of
  // them.
  void AddNumberedAssets(int n) {
    std::vector<domain::CatalogRecord> records;
    for (int i = 0; i < n; ++i) records.push_back(UploadedRecord(AssetID(i), "a.png"));
    AddAssets(records);
  }

  // A failed query marks the test as failed but does not stop it: the caller gets an empty page
  // without a cursor. Code that indexes the items should assert their number first.
  QueryPage MustQuery(const std::string& project, const QueryRequest& request) {
    auto page = library_->Query(ctx_, project, request);
    EXPECT_TRUE(page.ok()) << page.error().Message();
    return page.ok() ? *page : QueryPage{};
  }

  // A virtual folder row written directly, so a test can build trees the write path
  // refuses.
  void AddFolderRow(const std::string& id, const std::string& parent, const std::string& path) {
    // The tree is expressed by parent_id inside the payload; the parent_path column stays empty.
    domain::CatalogFolder f{.is_virtual = true,
                            .name = id,
                            .parent_id = parent,
                            .schema_version = 1,
                            .revision = 1,
                            .id = id,
                            .scope = kLibraryScope,
                            .location = {"library", path}};
    // No revision is bumped here, so these rows belong before the first listing whose cursor
    // matters.
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO library_folders (id, scope, location_key, revision, "
                              "parent_path, payload) VALUES (?, ?, ?, 1, '', ?)",
                              id, kLibraryScope.Key(), "library/" + path, json::Marshal(f))
                        .error());
  }
};

TEST_P(LibraryBrowseTest, PageSizesAreBounded) {
  // One more than the largest page, so even a page of 200 leaves an asset over and must carry a
  // cursor.
  AddNumberedAssets(201);
  struct Case {
    int limit;
    size_t want;
  };
  // 0 and -3 fall back to the default of 100, 500 is cut to 200, and 7 is taken as it is.
  for (const Case& c : std::vector<Case>{{0, 100}, {-3, 100}, {500, 200}, {7, 7}}) {
    SCOPED_TRACE(c.limit);
    QueryPage page = MustQuery("", {.limit = c.limit});
    EXPECT_EQ(page.items.size(), c.want);
    EXPECT_FALSE(page.next_cursor.empty());
    // All 201 assets came in one transaction with a single bump.
    EXPECT_EQ(page.revision, 1);
    EXPECT_EQ(page.sync_state, "ready");
  }
  // Every asset exactly once over the pages, and no cursor after the last.
  std::vector<std::string> seen;
  // Two pages are expected, 150 and then 51.
  QueryRequest request{.limit = 150};
  // The bound ends the test even if cursors kept coming.
  for (int pages = 0; pages < 5; ++pages) {
    QueryPage page = MustQuery("", request);
    for (const std::string& id : Ids(page)) seen.push_back(id);
    if (page.next_cursor.empty()) break;
    request.cursor = page.next_cursor;
  }
  EXPECT_EQ(seen.size(), 201u);
  std::sort(seen.begin(), seen.end());
  // Together with the count of 201, the absence of duplicates shows that pages neither overlap nor
  // skip an asset.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST_P(LibraryBrowseTest, SearchMatchesPercentAndUnderscoreLiterally) {
  // Read as SQL wildcards, "50%_off" would also match "50xxoff", "50%off" and "50_Xoff", because %
  // stands for any run of characters and _ for a single one. Only the names holding the exact text
  // may be found, in either letter case.
  AddAssets({UploadedRecord(AssetID(0), "50%_off.png"), UploadedRecord(AssetID(1), "50xxoff.png"),
             UploadedRecord(AssetID(2), "50%off.png"), UploadedRecord(AssetID(3), "50_Xoff.png"),
             UploadedRecord(AssetID(4), "SALE 50%_OFF now.png"),
             UploadedRecord(AssetID(5), "50\\_off.png")});
  QueryPage page = MustQuery("", {.search = "50%_off"});
  std::vector<std::string> ids = Ids(page);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{AssetID(0), AssetID(4)}));
  // The search text is 50\_off. The backslash must count as a character of its own: taken as an
  // escape, it would look for "50_off" and miss this file.
  EXPECT_EQ(Ids(MustQuery("", {.search = "50\\_off"})), std::vector<std::string>{AssetID(5)});
}

TEST_P(LibraryBrowseTest, CursorsBelongToOneRequestAndRevision) {
  AddNumberedAssets(5);
  // The folder and the project link are made before the first page, so that the refusals below
  // come from the changed request and not from a changed listing.
  auto folder = library_->CreateFolder(ctx_, "", {.operation_id = "f", .name = "F"});
  PLUVO_ASSERT_OK(folder);
  PLUVO_ASSERT_OK(library_->SetProjects(ctx_, "", "active-db", {AssetID(0)}, false));
  // Two of five matching assets, so a cursor is certain.
  const QueryRequest first{.search = "a", .limit = 2};
  QueryPage page = MustQuery("", first);
  ASSERT_FALSE(page.next_cursor.empty());

  struct Case {
    std::string name;
    std::string project;
    QueryRequest request;
  };
  const std::string cursor = page.next_cursor;
  // Each entry alters the request or the cursor text. The selection of "image" would find the very
  // same assets, yet is refused because the digest differs. The overlong cursor has 4097
  // characters, one above the limit. The descendants case also leaves out the limit, which has no
  // part in the digest.
  const std::vector<Case> cases = {
      {"another search", "", {.search = "b", .cursor = cursor, .limit = 2}},
      {"a folder", "", {.folder_id = folder->id, .search = "a", .cursor = cursor, .limit = 2}},
      {"a selection",
       "",
       {.search = "a",
        .selection = domain::CatalogSelection{{"image"}},
        .cursor = cursor,
        .limit = 2}},
      {"descendants", "", {.search = "a", .include_descendants = true, .cursor = cursor}},
      {"a project view", "active-db", {.search = "a", .cursor = cursor, .limit = 2}},
      {"a damaged cursor", "", {.search = "a", .cursor = cursor + "A", .limit = 2}},
      {"padding", "", {.search = "a", .cursor = cursor + "==", .limit = 2}},
      {"an overlong cursor", "", {.search = "a", .cursor = std::string(4097, 'A'), .limit = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = library_->Query(ctx_, c.project, c.request);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), domain::ErrCatalogConflict)) << refused.error().Message();
  }
  // Another page size is the same request.
  QueryPage second = MustQuery("", {.search = "a", .cursor = cursor, .limit = 3});
  // Three assets remain after the first two, and a limit of 3 takes exactly those. The page is
  // full but nothing follows, so there must be no cursor leading to an empty page.
  EXPECT_EQ(second.items.size(), 3u);
  EXPECT_TRUE(second.next_cursor.empty());

  // A write to the library in between invalidates every cursor.
  assetstorage::StringReader body("new");
  PLUVO_ASSERT_OK(
      library_->Upload(ctx_, "", body, {.operation_id = "late", .filename = "a.png"}).error());
  // The same request that the cursor was made for; only the listing revision has moved.
  auto stale = library_->Query(ctx_, "", {.search = "a", .cursor = cursor, .limit = 2});
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.error(), domain::ErrCatalogConflict)) << stale.error().Message();
}

TEST_P(LibraryBrowseTest, CursorAfterARemovedAssetIsAConflict) {
  AddNumberedAssets(4);
  // The cursor names the second asset as the one to continue after, and that is the row deleted
  // next.
  QueryPage page = MustQuery("", {.limit = 2});
  ASSERT_FALSE(page.next_cursor.empty());
  // The row goes without a revision of the library scope, as a project's cascade takes it.
  ExecAll({"DELETE FROM library_assets WHERE id = '" + page.items.back().record.id + "'"});
  // The digest matches and no revision was bumped, so neither of those checks can refuse the
  // cursor. The conflict has to come from the missing asset itself, instead of a page that
  // silently starts somewhere else.
  auto next = library_->Query(ctx_, "", {.cursor = page.next_cursor, .limit = 2});
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(Is(next.error(), domain::ErrCatalogConflict)) << next.error().Message();
}

TEST_P(LibraryBrowseTest, SelectionsAndDecorations) {
  domain::CatalogRecord video = UploadedRecord(AssetID(0), "v.mp4", "video");
  // The upload origin comes first, so the expected "browser" shows that rank decides and not
  // position.
  video.origins = {{.source = "upload"}, {.source = "browser-download"}};
  domain::CatalogRecord image = UploadedRecord(AssetID(1), "i.png", "image");
  // Covers both steps of the canonical form: the parameter is dropped and "image/jpg" becomes
  // "image/jpeg".
  image.mime_type = "image/jpg; x=1";
  image.origins = {};
  domain::CatalogRecord trashed = UploadedRecord(AssetID(2), "t.png", "image");
  trashed.status = "trashed";
  AddAssets({video, image, trashed});
  // The media facts are set directly in the columns. A width without a height is half a size,
  // which the page must not pass on, while the duration stands on its own.
  ExecAll(
      {"UPDATE library_assets SET width = 1200, height = 0, duration_seconds = 2.5 WHERE id = '" +
       AssetID(0) + "'"});

  EXPECT_EQ(MustQuery("", {}).items.size(), 2u) << "trashed assets are left out";
  // The repeated kind collapses to one and is accepted, since two entries are within the limit of
  // five.
  EXPECT_EQ(Ids(MustQuery("", {.selection = domain::CatalogSelection{{"video", "video"}}})),
            std::vector<std::string>{AssetID(0)});
  // The first list has an unknown kind. The second has only known ones, but six entries, and
  // repeats are not removed before counting.
  for (const std::vector<std::string>& kinds : std::vector<std::vector<std::string>>{
           {"photo"}, {"image", "video", "audio", "text", "binary", "image"}}) {
    auto refused = library_->Query(ctx_, "", {.selection = domain::CatalogSelection{kinds}});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), domain::ErrInvalidCatalogData));
  }

  QueryPage page = MustQuery("", {});
  for (const BrowseAsset& a : page.items) {
    SCOPED_TRACE(a.record.filename);
    // AddAssets wrote an import row for each of these records.
    EXPECT_TRUE(a.record.database_managed);
    if (a.record.id == AssetID(0)) {
      EXPECT_EQ(a.source_category, "browser");
      EXPECT_EQ(a.media.width, 0) << "a size needs both sides";
      EXPECT_EQ(a.media.duration_seconds, 2.5);
    } else {
      EXPECT_EQ(a.source_category, "unknown");
      EXPECT_EQ(a.record.mime_type, "image/jpeg");
    }
  }
  // Fixes the order within the merged object: the media facts follow the record, durationSeconds
  // is the last of them here, and sourceCategory closes the object.
  const std::string body = json::MarshalChecked(page).value();
  EXPECT_NE(body.find("\"durationSeconds\":2.5,\"sourceCategory\":\"browser\"}"), std::string::npos)
      << body;
}

TEST_P(LibraryBrowseTest, FolderTreePagesOfTwoHundred) {
  AddAssets({UploadedRecord(AssetID(0), "a.png")});
  // Puts the asset in the pending state so that the completion below has something to write.
  ExecAll({"UPDATE library_assets SET metadata_status = 'pending'"});
  // 250 folders make one full page of 200 and a rest of 50. The names run from f000 to f249.
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    PLUVO_ASSERT_OK(library_->CreateFolder(ctx_, "", {.operation_id = name, .name = name}).error());
  }
  // An empty request gets 200 folders here, where Query would default to 100 assets.
  auto first = library_->Folders(ctx_, "", {});
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->items.size(), 200u);
  ASSERT_FALSE(first->next_cursor.empty());
  // Media facts filled in meanwhile change no folder: the cursor holds.
  auto filled = library_->repo().CompleteLibraryMetadata(ctx_, kLibraryScope.kind, kLibraryScope.id,
                                                         AssetID(0), {.width = 2, .height = 2}, "",
                                                         "/cover", false, std::nullopt);
  PLUVO_ASSERT_OK(filled);
  // Without a real write, the cursor surviving would prove nothing.
  EXPECT_TRUE(filled->written);
  auto second = library_->Folders(ctx_, "", {.cursor = first->next_cursor});
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(second->items.size(), 50u);
  EXPECT_TRUE(second->next_cursor.empty());
  // The second page continues in id order after the first.
  EXPECT_LT(first->items.back().id, second->items.front().id);
  // The completion moved the revision by one, yet the cursor was accepted: it depends on the
  // listing, not on this number.
  EXPECT_EQ(second->revision, first->revision + 1);

  // The search is part of what a folder cursor is bound to, as it is for assets.
  auto other_search = library_->Folders(ctx_, "", {.search = "f1", .cursor = first->next_cursor});
  EXPECT_TRUE(Is(other_search.error(), domain::ErrCatalogConflict));
  auto matching = library_->Folders(ctx_, "", {.search = "F24"});
  PLUVO_ASSERT_OK(matching);
  // f240 to f249, found although the search has a capital F.
  EXPECT_EQ(matching->items.size(), 10u);
  // Another folder does.
  PLUVO_ASSERT_OK(
      library_->CreateFolder(ctx_, "", {.operation_id = "late", .name = "late"}).error());
  EXPECT_TRUE(Is(library_->Folders(ctx_, "", {.cursor = first->next_cursor}).error(),
                 domain::ErrCatalogConflict));
}

TEST_P(LibraryBrowseTest, AncestorChainsOfTheFolderTree) {
  // 65 folders in one chain: the deepest has 64 ancestors, its parent 63.
  std::string parent, path = "virtual";
  std::vector<std::string> ids;
  // Each folder's path extends its parent's, and the first has an empty parent, which puts it at
  // the top.
  for (int depth = 0; depth < 65; ++depth) {
    const std::string id = "folder-" + AssetID(depth);
    path += "/" + id;
    AddFolderRow(id, parent, path);
    ids.push_back(id);
    parent = id;
  }
  // ids[63] is the 64th folder, with ids[0] to ids[62] above it. This is the deepest chain still
  // answered.
  auto listed = library_->Folders(ctx_, "", {.parent_id = ids[63]});
  PLUVO_ASSERT_OK(listed);
  EXPECT_EQ(listed->ancestors.size(), 63u);
  // Ancestors run from the top folder downwards.
  EXPECT_EQ(listed->ancestors.front().id, ids[0]);
  EXPECT_EQ(listed->parent->id, ids[63]);
  // The single child is ids[64]. It has no children, so the list of expandable folders is empty.
  EXPECT_EQ(listed->items.size(), 1u);
  EXPECT_EQ(listed->expandable_folder_ids, std::vector<std::string>{});

  // One level further there are 64 ancestors, and the call is refused instead of returning a
  // shortened chain.
  auto too_deep = library_->Folders(ctx_, "", {.parent_id = ids[64]});
  ASSERT_FALSE(too_deep.ok());
  EXPECT_TRUE(Is(too_deep.error(), domain::ErrCatalogConflict)) << too_deep.error().Message();
  // A parent that does not exist is reported as not found, which keeps it apart from the conflict
  // of a chain that is too long.
  EXPECT_TRUE(Is(library_->Folders(ctx_, "", {.parent_id = "folder-none"}).error(),
                 domain::ErrCatalogRecordNotFound));
}

TEST_P(LibraryBrowseTest, EntriesListFoldersThenAssets) {
  auto top = library_->CreateFolder(ctx_, "", {.operation_id = "top", .name = "Top"});
  PLUVO_ASSERT_OK(top);
  for (const std::string name : {"A", "B", "C"}) {
    PLUVO_ASSERT_OK(
        library_->CreateFolder(ctx_, "", {.operation_id = name, .parent_id = top->id, .name = name})
            .error());
  }
  for (int i = 0; i < 2; ++i) {
    assetstorage::StringReader body("bytes " + std::to_string(i));
    PLUVO_ASSERT_OK(library_
                        ->Upload(ctx_, "", body,
                                 {.operation_id = "asset-" + std::to_string(i),
                                  .filename = "a.png",
                                  .folder_id = top->id})
                        .error());
  }
  // Three folders and two assets with a limit of 3 put the page break exactly where folders end
  // and assets begin. The first page must still offer a cursor, although no folder is left.
  EntriesRequest request{.query = {.folder_id = top->id, .limit = 3}};
  auto first = library_->Entries(ctx_, "", request);
  PLUVO_ASSERT_OK(first);
  ASSERT_EQ(first->items.size(), 3u);
  for (const DirectoryEntry& e : first->items) EXPECT_EQ(e.type, "folder");
  EXPECT_EQ(first->current_folder->id, top->id);
  EXPECT_EQ(first->root, "library");
  ASSERT_FALSE(first->next_cursor.empty());

  request.query.cursor = first->next_cursor;
  auto second = library_->Entries(ctx_, "", request);
  PLUVO_ASSERT_OK(second);
  // The assets follow without a folder being repeated.
  ASSERT_EQ(second->items.size(), 2u);
  for (const DirectoryEntry& e : second->items) {
    EXPECT_EQ(e.type, "asset");
    EXPECT_EQ(e.asset->record.folder_id, top->id);
  }
  EXPECT_TRUE(second->next_cursor.empty());

  // The same cursor for another limit or another folder is not this listing's.
  request.query.limit = 4;
  // Here the limit is part of what the cursor is bound to, unlike in Query, where a cursor may
  // continue with another page size.
  EXPECT_TRUE(Is(library_->Entries(ctx_, "", request).error(), domain::ErrCatalogConflict));

  // Folders only: one page, no cursor; the root lists the top folder and no assets.
  auto root = library_->Entries(ctx_, "", {.query = {.limit = 3}});
  PLUVO_ASSERT_OK(root);
  // The subfolders A, B and C and both uploads lie inside the top folder, so none of them shows at
  // the root.
  ASSERT_EQ(root->items.size(), 1u);
  EXPECT_EQ(root->items[0].folder->id, top->id);
  EXPECT_TRUE(root->next_cursor.empty());

  // Both listings must refuse these names in the same way.
  for (const std::string bad_root : {"legacy-work", "work"}) {
    SCOPED_TRACE(bad_root);
    EXPECT_TRUE(
        Is(library_->Entries(ctx_, "", {.root = bad_root}).error(), domain::ErrInvalidCatalogData));
    EXPECT_TRUE(
        Is(library_->Folders(ctx_, "", {.root = bad_root}).error(), domain::ErrInvalidCatalogData));
  }
  // The folder belongs to the library's own view; seen from the project it does not exist.
  EXPECT_TRUE(Is(library_->Entries(ctx_, "active-db", {.query = {.folder_id = top->id}}).error(),
                 domain::ErrCatalogRecordNotFound));
}

TEST_P(LibraryBrowseTest, RootEntriesHoldUnplacedUploads) {
  // Takes indices 0 and 1, which leaves AssetID(2) free for the cloud record.
  AddNumberedAssets(2);
  // Content in a cloud store has no location below the library root, and is at the root
  // all the same.
  domain::CatalogRecord cloud = UploadedRecord(AssetID(2), "cloud.png");
  cloud.storage_kind = "s3";
  cloud.location.reset();
  cloud.object = domain::AssetObject{"s3", "pluvo", "assets/ws-1/x/source.png"};
  AddAssets({cloud});
  auto placed = library_->CreateFolder(ctx_, "", {.operation_id = "f", .name = "F"});
  PLUVO_ASSERT_OK(placed);
  // Moves one asset out of the root, to show that placed assets are left out. The expected
  // revision is the one UploadedRecord sets.
  PLUVO_ASSERT_OK(
      library_->Update(ctx_, "", AssetID(1), {.expected_revision = 1, .folder_id = placed->id})
          .error());
  auto root = library_->Entries(ctx_, "", {});
  PLUVO_ASSERT_OK(root);
  // One folder and two assets: the local one that was not moved and the cloud one. The folder
  // comes first.
  ASSERT_EQ(root->items.size(), 3u);
  EXPECT_EQ(root->items[0].type, "folder");
  EXPECT_EQ(root->items[1].asset->record.id, AssetID(0));
  EXPECT_EQ(root->items[2].asset->record.id, AssetID(2));
  auto layout = library_->Layout(ctx_, "");
  PLUVO_ASSERT_OK(layout);
  ASSERT_EQ(layout->folders.size(), 1u);
  // The path is built from the folder's id, not from its name "F".
  EXPECT_EQ(layout->folders[0].path, "virtual/" + placed->id);
}

TEST_P(LibraryBrowseTest, FoldersFilterTheirViewWithOrWithoutDescendants) {
  AddNumberedAssets(4);
  auto outer = library_->CreateFolder(ctx_, "", {.operation_id = "o", .name = "Outer"});
  PLUVO_ASSERT_OK(outer);
  auto inner = library_->CreateFolder(
      ctx_, "", {.operation_id = "i", .parent_id = outer->id, .name = "Inner"});
  PLUVO_ASSERT_OK(inner);
  // Reads the asset through the same view first, since Update wants its current revision and
  // earlier calls may have raised it. A failed assertion leaves only this lambda, not the test.
  auto place = [&](const std::string& project, const std::string& id, const std::string& folder) {
    auto read = library_->Read(ctx_, project, id);
    PLUVO_ASSERT_OK(read);
    PLUVO_ASSERT_OK(
        library_
            ->Update(ctx_, project, id, {.expected_revision = read->revision, .folder_id = folder})
            .error());
  };
  // Asset 0 goes into the outer folder and asset 1 into the inner one; 2 and 3 stay unplaced.
  place("", AssetID(0), outer->id);
  place("", AssetID(1), inner->id);

  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Without descendants a folder shows only what lies directly in it, so asset 1 is missing here
  // and appears in the next check.
  EXPECT_EQ(Ids(MustQuery("", {.folder_id = outer->id})), std::vector<std::string>{AssetID(0)});
  EXPECT_EQ(sorted(Ids(MustQuery("", {.folder_id = outer->id, .include_descendants = true}))),
            (std::vector<std::string>{AssetID(0), AssetID(1)}));
  // A present but empty folder id asks for the assets in no folder, which differs from leaving the
  // id out.
  EXPECT_EQ(sorted(Ids(MustQuery("", {.folder_id = std::string()}))),
            (std::vector<std::string>{AssetID(2), AssetID(3)}));
  // Together with descendants, an empty id finds nothing; it does not widen to the whole library.
  EXPECT_TRUE(
      MustQuery("", {.folder_id = std::string(), .include_descendants = true}).items.empty());
  // QueryBound looks the folder up before it reads a page, so an unknown id is an error and not an
  // empty page.
  EXPECT_TRUE(Is(library_->Query(ctx_, "", {.folder_id = std::string("folder-none")}).error(),
                 domain::ErrCatalogRecordNotFound));

  // The project view sees its own assets in its own folders.
  PLUVO_ASSERT_OK(library_->SetProjects(ctx_, "", "active-db", {AssetID(0), AssetID(2)}, false));
  auto shots = library_->CreateFolder(ctx_, "active-db", {.operation_id = "s", .name = "Shots"});
  PLUVO_ASSERT_OK(shots);
  // Placed through the project's view, using a folder that belongs to the project.
  place("active-db", AssetID(2), shots->id);
  // Only the two linked assets, although the library holds four.
  EXPECT_EQ(sorted(Ids(MustQuery("active-db", {}))),
            (std::vector<std::string>{AssetID(0), AssetID(2)}));
  QueryPage in_shots = MustQuery("active-db", {.folder_id = shots->id});
  ASSERT_EQ(Ids(in_shots), std::vector<std::string>{AssetID(2)});
  EXPECT_EQ(in_shots.items[0].record.folder_id, shots->id);
  // Asset 0 lies in the outer folder in the library's view but is unplaced in the project's: each
  // view keeps its own placement.
  EXPECT_EQ(Ids(MustQuery("active-db", {.folder_id = std::string()})),
            std::vector<std::string>{AssetID(0)});
  // A folder of the library is not found from the project, because the lookup uses the project's
  // scope.
  EXPECT_TRUE(Is(library_->Query(ctx_, "active-db", {.folder_id = outer->id}).error(),
                 domain::ErrCatalogRecordNotFound));
}

TEST_P(LibraryBrowseTest, SearchFindsLinkTitles) {
  // None of these names contains "hero", so every match below has to come from a link.
  AddAssets({UploadedRecord(AssetID(0), "a.png"), UploadedRecord(AssetID(1), "b.png"),
             UploadedRecord(AssetID(2), "c.png"), UploadedRecord(AssetID(3), "d.png")});
  // The first link matches by its resourceTitle. The second has an empty resourceTitle and matches
  // by its label. The third is marked removed and the fourth unresolved, and their labels would
  // match otherwise.
  ExecAll(
      {"INSERT INTO library_references (removed, id, scope, kind, owner_id, revision, "
       "asset_id, resolved, payload) VALUES (0, 'l1', 'workspace:ws-1', 'selected-resource', "
       "'o', 1, '" +
           AssetID(0) + "', 1, '{\"resourceTitle\":\"Hero portrait\"}')",
       "INSERT INTO library_references (removed, id, scope, kind, owner_id, revision, "
       "asset_id, resolved, payload) VALUES (0, 'l2', 'workspace:ws-1', 'selected-resource', "
       "'o', 1, '" +
           AssetID(1) + "', 1, '{\"resourceTitle\":\"\",\"label\":\"hero sketch\"}')",
       // Removed or unresolved links say nothing.
       "INSERT INTO library_references (removed, id, scope, kind, owner_id, revision, "
       "asset_id, resolved, payload) VALUES (1, 'l3', 'workspace:ws-1', 'selected-resource', "
       "'o', 1, '" +
           AssetID(2) + "', 1, '{\"label\":\"hero\"}')",
       "INSERT INTO library_references (removed, id, scope, kind, owner_id, revision, "
       "asset_id, resolved, payload) VALUES (0, 'l4', 'workspace:ws-1', 'selected-resource', "
       "'o', 1, '" +
           AssetID(3) + "', 0, '{\"label\":\"hero\"}')"});
  // Capitals on purpose: the stored texts say "Hero" and "hero".
  QueryPage page = MustQuery("", {.search = "HERO"});
  std::vector<std::string> ids = Ids(page);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{AssetID(0), AssetID(1)}));
}

// Every TEST_P above runs once for each engine in kEngines, with EngineName supplying the suffix
// of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, LibraryBrowseTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::assetcatalog
