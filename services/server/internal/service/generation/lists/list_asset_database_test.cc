// The list service over the system's own stores: the list repository, the project registry
// and the media facade on a real workspace database (SQLite, and PostgreSQL when the test
// server runs), where the web target's projects and assets belong to accounts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/media/media_asset_repository.h"
#include "services/server/internal/service/generation/lists/library_list_stores.h"
#include "services/server/internal/service/generation/lists/list_asset_service.h"

namespace pluvo::service::generation::lists {
namespace {

using domain::generationrecords::AddGenerationListAssetsRequest;
using domain::generationrecords::ErrorKindOf;
using ::testing::ElementsAre;

// Two accounts with one project each: acct-1 owns p1 with a1, plus a2 in no project; acct-2 owns
// p2 with x1. The tests cross these borders on purpose, so changing an owner or project here
// changes what they prove.
class ListAssetDatabaseTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function; without this
    // check the lines below would go on to use a database that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1", repository::projects::kStorageModeDocumentDB, "acct-1");
    AddProject("p2", repository::projects::kStorageModeDocumentDB, "acct-2");
    AddAsset("a1", "p1", "acct-1");
    AddAsset("a2", "", "acct-1");
    AddAsset("x1", "p2", "acct-2");
    auto media_repo = std::make_shared<repository::media::MediaAssetRepository>(db_);
    media::MediaAssets media = media::MediaAssets::NewMediaAssetsFromRepository(
        media_repo, dir_.path() + "/media", "", nullptr, Error());
    // The list, media and project stores all work on the same db_, so a row changed by plain SQL
    // in a test is what the service reads next.
    service_ = std::make_unique<GenerationListAssetService>(
        std::make_shared<RepositoryListAssetStore>(
            std::make_shared<repository::generationstore::GenerationListAssetRepository>(db_)),
        std::make_shared<MediaAssetsListStore>(media),
        std::make_shared<WorkspaceProjectListStore>(repository::projects::WorkspaceRepository(db_)),
        Error());
    service_->SetCatalogResolver(tasks::NoCatalogResolver());
  }

  // The kind is written "Image" on purpose: the tests then list and delete with "image", which
  // only matches if the service normalises the kind when adding.
  static AddGenerationListAssetsRequest Request(std::vector<std::string> ids) {
    return {.scope_id = "section-scope",
            .document_id = "d1",
            .section_id = "s1",
            .kind = "Image",
            .asset_ids = std::move(ids)};
  }

  std::unique_ptr<GenerationListAssetService> service_;
};

// Follows one list through its life: add, add again with an overlap, list, break an asset's scope,
// delete the broken entry and list the rest.
TEST_P(ListAssetDatabaseTest, AddAndListStoredRows) {
  auto first = service_->AddGenerationListAssets(ctx_, "p1", Request({"a1"}));
  PLUVO_ASSERT_OK(first);
  // a1 is already listed and " a2 " carries spaces. Only "a2" is reported as added, trimmed, while
  // items returns the whole list of two with a1 still first.
  auto second = service_->AddGenerationListAssets(ctx_, "p1", Request({"a1", " a2 "}));
  PLUVO_ASSERT_OK(second);
  EXPECT_THAT(second->added_asset_ids, ElementsAre("a2"));
  ASSERT_EQ(second->items.size(), 2u);
  EXPECT_EQ(second->items[0].asset_id, "a1");
  EXPECT_EQ(second->items[0].kind, "image");
  EXPECT_EQ(second->items[0].asset.filename, "a1.png");
  EXPECT_EQ(second->items[0].asset.mime_type, "image/png");
  EXPECT_FALSE(second->items[0].created_at.empty());

  auto listed = service_->ListGenerationListAssets(ctx_, "p1", {"section-scope", "image"});
  PLUVO_ASSERT_OK(listed);
  EXPECT_EQ(listed->items.size(), 2u);

  // Moves the asset to another project behind the service's back, leaving the list row under p1.
  // Listing then fails as a whole instead of dropping the entry or showing another project's
  // asset.
  Exec("UPDATE library_assets SET project_id = 'p2' WHERE id = 'a1'");
  auto moved = service_->ListGenerationListAssets(ctx_, "p1", {"section-scope", "image"});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().Message(),
            "generation list media asset \"a1\" does not match its persisted scope");

  // Deleting must work even while the asset no longer matches its scope, since this is how a list
  // that refuses to load becomes readable again: a2 alone remains.
  auto deleted = service_->DeleteGenerationListAsset(ctx_, "p1", {"section-scope", "image"}, "a1");
  PLUVO_ASSERT_OK(deleted);
  EXPECT_TRUE(deleted->deleted);
  auto rest = service_->ListGenerationListAssets(ctx_, "p1", {"section-scope", "image"});
  PLUVO_ASSERT_OK(rest);
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0].asset_id, "a2");
}

// A project of another account gives the same "not found" as one that does not exist, for reading
// and for adding.
TEST_P(ListAssetDatabaseTest, AnotherAccountsProjectIsNotFound) {
  PLUVO_ASSERT_OK(service_->AddGenerationListAssets(ctx_, "p1", Request({"a1"})));
  const Context other = domain::WithAccount(ctx_, "acct-2");
  auto listed = service_->ListGenerationListAssets(other, "p1", {"section-scope", "image"});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().Message(), "project \"p1\" not found");
  EXPECT_EQ(ErrorKindOf(listed.error()), "not_found");
  // x1 belongs to acct-2 itself, so the refusal comes from the project p1 and not from the asset.
  auto added = service_->AddGenerationListAssets(other, "p1", Request({"x1"}));
  EXPECT_EQ(ErrorKindOf(added.error()), "not_found");

  // The owner sees its list, but not the other account's asset without a project.
  AddAsset("x2", "", "acct-2");
  const Context owner = domain::WithAccount(ctx_, "acct-1");
  auto own = service_->ListGenerationListAssets(owner, "p1", {"section-scope", "image"});
  PLUVO_ASSERT_OK(own);
  // Still one entry, a1: the refused add by acct-2 left nothing behind in the list.
  EXPECT_EQ(own->items.size(), 1u);
  // Here the project is the caller's own and the asset is at fault, so the message names the media
  // asset instead of the project.
  auto foreign = service_->AddGenerationListAssets(owner, "p1", Request({"x2"}));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message(), "media asset \"x2\" not found");
}

// Runs each TEST_P above once per engine in kEngines, with EngineName supplying the suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Engines, ListAssetDatabaseTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::generation::lists
