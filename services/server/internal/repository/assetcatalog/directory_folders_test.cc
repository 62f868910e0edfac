/*
 * Checks the listing of catalog directories below one path, its search and cursor, and the lookup
 * of a folder by location, against rows written straight into library_folders. SetUp opens the
 * repository on the test database and inserts five folders, after which the tests only read. The
 * paging cases go through Listed, which fixes the scope, root and parent path and reduces the
 * answer to ids, so order and content are compared together. The suite is parameterised by engine
 * because the repository builds different SQL for Postgres.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/projects/registry_test_support.h"

namespace pluvo::repository::assetcatalog {
namespace {

const domain::CatalogScope kProject{"project", "p1"};

class DirectoryFoldersTest : public projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // GoogleTest does not leave SetUp when the base class skips or fails fatally, so without this
    // return the inserts would run on a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    catalog_ = std::make_unique<AssetCatalogRepository>(db_);
    // Directories of an older project catalog, and one virtual folder beside them.
    AddFolder("id-b", "a/b", false);
    AddFolder("id-c", "a/c", false);
    AddFolder("id-d", "a/d", false);
    AddFolder("id-x", "x/y", false);
    AddFolder("id-v", "a/v", true);
  }

  // The path must contain a slash: "a/b" gives the name "b" and the parent "a", while a path
  // without one would become both its own name and its own parent.
  void AddFolder(const std::string& id, const std::string& path, bool is_virtual) {
    domain::CatalogFolder f{.is_virtual = is_virtual,
                            .name = path.substr(path.rfind('/') + 1),
                            .schema_version = 1,
                            .revision = 1,
                            .id = id,
                            .scope = kProject,
                            .location = {"legacy-work", path}};
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO library_folders (id, scope, location_key, revision, "
                              "parent_path, payload) VALUES (?, ?, ?, 1, ?, ?)",
                              id, kProject.Key(), "legacy-work/" + path,
                              path.substr(0, path.rfind('/')), json::Marshal(f))
                        .error());
  }

  // Overwrites scope, root and parent path, so a case sets only the fields it is about. A failed
  // call is recorded as a test failure and yields an empty list.
  std::vector<std::string> Listed(domain::CatalogDirectoryFolders request) {
    request.scope = kProject;
    request.root = "legacy-work";
    request.parent_path = "a";
    auto folders = catalog_->DirectoryFolders(ctx_, request);
    EXPECT_TRUE(folders.ok()) << folders.error().Message();
    std::vector<std::string> ids;
    if (folders.ok()) {
      for (const domain::CatalogFolder& f : *folders) ids.push_back(f.id);
    }
    return ids;
  }

  std::unique_ptr<AssetCatalogRepository> catalog_;
};

TEST_P(DirectoryFoldersTest, PagesTheDirectoriesBelowOnePath) {
  struct Case {
    std::string name;
    domain::CatalogDirectoryFolders request;
    std::vector<std::string> want;
  };
  // "id-v" lies below "a" but is virtual, and "id-x" lies below "x", so neither may appear in any
  // expected list.
  const std::vector<Case> cases = {
      {"first page", {.limit = 2}, {"id-b", "id-c"}},
      {"after a folder", {.after_id = "id-c", .limit = 2}, {"id-d"}},
      {"search", {.search = "D"}, {"id-d"}},
      {"search or a match", {.search = "zzz", .matches = {"id-b"}}, {"id-b"}},
      {"hidden", {.hidden = {"id-c"}}, {"id-b", "id-d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Listed(c.request), c.want);
  }
  // "id-x" exists but its parent is "x", so it cannot mark a position in the listing of "a".
  domain::CatalogDirectoryFolders stale{
      .scope = kProject, .root = "legacy-work", .parent_path = "a", .after_id = "id-x"};
  EXPECT_TRUE(Is(catalog_->DirectoryFolders(ctx_, stale).error(), domain::ErrCatalogConflict));
  stale.after_id = "id-gone";
  EXPECT_TRUE(Is(catalog_->DirectoryFolders(ctx_, stale).error(), domain::ErrCatalogConflict));
}

TEST_P(DirectoryFoldersTest, AncestorByLocation) {
  auto found = catalog_->DirectoryAncestor(ctx_, kProject, {"legacy-work", "a/c"});
  PLUVO_ASSERT_OK(found);
  EXPECT_EQ(found->id, "id-c");
  // "a" is only the parent path of other rows; no folder is stored at that location itself.
  EXPECT_TRUE(Is(catalog_->DirectoryAncestor(ctx_, kProject, {"legacy-work", "a"}).error(),
                 domain::ErrCatalogRecordNotFound));
  EXPECT_EQ(EscapeLike("50%_off\\"), "50\\%\\_off\\\\");
}

INSTANTIATE_TEST_SUITE_P(Engines, DirectoryFoldersTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::assetcatalog
