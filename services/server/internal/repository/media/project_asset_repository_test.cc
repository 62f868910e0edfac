/*
 * Runs the reference reads against a real database, once per configured engine. The fixture base
 * supplies the database, the context and helpers for projects and assets; each test adds reference
 * rows, adjusts asset state with plain SQL, and then checks what the repository returns. Together
 * the tests cover filtering and order of the list, lookup by id, and the labels on failures.
 */
#include "services/server/internal/repository/media/project_asset_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::repository::media {
namespace {

using generationstore::testing::At;
using projects::testing::EngineName;
using projects::testing::kEngines;

class ProjectAssetRepositoryTest : public generationstore::testing::GenerationDatabaseTest {
 protected:
  // Writes the reference directly in SQL, so the reads are tested without relying on the store's
  // own write methods. Identity, parent and folder are left to the table's defaults.
  void Reference(const std::string& id, const std::string& project, const std::string& asset,
                 int sort_order, int updated = 1) {
    Exec(
        "INSERT INTO project_reference_assets (id, project_id, asset_id, sort_order, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
        id, project, asset, sort_order, At(0), At(updated));
  }
};

TEST_P(ProjectAssetRepositoryTest, ListsLiveReferencesBySortOrderThenNewestFirst) {
  AddProject("p1");
  AddProject("p2");
  for (const char* asset : {"a-late", "a-early", "a-newer", "a-archived", "a-trashed", "a-other"}) {
    AddAsset(asset, "p1");
  }
  Exec("UPDATE library_assets SET archived = 1 WHERE id = 'a-archived'");
  Exec("UPDATE library_assets SET storage_status = 'trashed' WHERE id = 'a-trashed'");
  Exec("UPDATE library_assets SET rel_path = 'work/ref/early.png' WHERE id = 'a-early'");
  // r-late and r-newer share sort order 5, so only updated_at, 1 against 9, can put r-newer first.
  Reference("r-late", "p1", "a-late", 5, /*updated=*/1);
  Reference("r-newer", "p1", "a-newer", 5, /*updated=*/9);
  Reference("r-early", "p1", "a-early", 1);
  // The archived and trashed references get sort order 0: if the filter let them through, they
  // would come ahead of r-early.
  Reference("r-archived", "p1", "a-archived", 0);
  Reference("r-trashed", "p1", "a-trashed", 0);
  Reference("r-other", "p2", "a-other", 0);

  ProjectAssetRepository repo(db_);
  // The padded project id checks that the argument is trimmed before it is bound.
  auto refs = repo.ListProjectAssets(ctx_, " p1 ");
  PLUVO_ASSERT_OK(refs);
  std::vector<std::string> ids;
  for (const auto& ref : *refs) ids.push_back(ref.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r-early", "r-newer", "r-late"}));
  ASSERT_EQ(refs->size(), 3u);
  // The asset fields sit behind the nine reference columns, so these checks would catch a shift in
  // the decoded positions.
  EXPECT_EQ((*refs)[0].asset.id, "a-early");
  EXPECT_EQ((*refs)[0].asset.filename, "a-early.png");
  EXPECT_EQ((*refs)[0].asset.mime_type, "image/png");
  EXPECT_EQ((*refs)[0].asset.rel_path, "work/ref/early.png");
  EXPECT_EQ((*refs)[0].sort_order, 1);
}

TEST_P(ProjectAssetRepositoryTest, GetFindsAReferenceOfItsProjectWhateverItsAssetState) {
  AddProject("p1");
  AddProject("p2");
  AddAsset("a-trashed", "p1");
  // Both states at once, either of which would keep the asset out of the list.
  Exec("UPDATE library_assets SET archived = 1, storage_status = 'trashed' WHERE id = 'a-trashed'");
  Reference("r1", "p1", "a-trashed", 3);

  ProjectAssetRepository repo(db_);
  auto got = repo.GetProjectAsset(ctx_, " p1 ", " r1 ");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->asset_id, "a-trashed");
  EXPECT_EQ(got->asset.storage_status, "trashed");
  EXPECT_TRUE(got->asset.archived);
  EXPECT_EQ(got->sort_order, 3);
  // Two ways to miss: r1 exists but belongs to p1, and r2 does not exist. Both must give the same
  // not-found error.
  for (auto [project, id] : {std::pair{"p2", "r1"}, std::pair{"p1", "r2"}}) {
    SCOPED_TRACE(std::string(project) + "/" + id);
    auto missing = repo.GetProjectAsset(ctx_, project, id);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(Is(missing.error(), sqldb::ErrRecordNotFound())) << missing.error().Message();
  }
}

TEST_P(ProjectAssetRepositoryTest, FailureIsWrapped) {
  ProjectAssetRepository repo(db_);
  // Dropping the table makes the next queries fail for a reason other than a missing row, which is
  // the case that gets a label.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "DROP TABLE project_reference_assets").error());
  auto refs = repo.ListProjectAssets(ctx_, "p1");
  ASSERT_FALSE(refs.ok());
  EXPECT_TRUE(refs.error().Message().starts_with("listing project assets: "))
      << refs.error().Message();
  auto got = repo.GetProjectAsset(ctx_, "p1", "r1");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("getting project asset: "))
      << got.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Engines, ProjectAssetRepositoryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::media
