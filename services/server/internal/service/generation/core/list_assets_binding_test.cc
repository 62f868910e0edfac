// The generation list assets reached through the service over the system's own stores on a
// real workspace database: the id limit, repeats, already listed assets, a listed asset that
// left its project, another account's project, and a service without lists.
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/repository/media/media_asset_repository.h"
#include "services/server/internal/service/generation/core/service_test_support.h"
#include "services/server/internal/service/generation/lists/library_list_stores.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Runs the list operations through a GenerationService on a real database, once for each engine in
// kEngines. SetUp puts two projects under two accounts and two assets under acct-1, then builds a
// service whose list, media and project stores share db_. Because they share it, a row changed
// with Exec is seen by the next service call. The tests turn results into one string with
// ListOutcome and compare the exact kind and text.
class ListAssetsBindingTest : public testing::GenerationServiceTest {
 protected:
  void SetUp() override {
    GenerationServiceTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that method, so without this
    // check the lines below would go on with a fixture that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1", repository::projects::kStorageModeDocumentDB, "acct-1");
    AddProject("p2", repository::projects::kStorageModeDocumentDB, "acct-2");
    AddAsset("a1", "p1", "acct-1");
    // Belongs to no project, yet it can be listed in p1, as the first test shows.
    AddAsset("a2", "", "acct-1");
    auto media_repo = std::make_shared<repository::media::MediaAssetRepository>(db_);
    media::MediaAssets media = media::MediaAssets::NewMediaAssetsFromRepository(
        media_repo, dir_.path() + "/media", "", nullptr, Error());
    GenerationServiceDependencies deps = Dependencies();
    deps.list_assets = lists::GenerationListAssetService(
        std::make_shared<lists::RepositoryListAssetStore>(
            std::make_shared<repository::generationstore::GenerationListAssetRepository>(db_)),
        std::make_shared<lists::MediaAssetsListStore>(media),
        std::make_shared<lists::WorkspaceProjectListStore>(
            repository::projects::WorkspaceRepository(db_)),
        Error());
    service_ = std::make_unique<GenerationService>(NewGenerationService(std::move(deps)));
    service_->SetProjectWriteGuard(guard_.Guard());
  }

  static dg::AddGenerationListAssetsRequest ListAdd(std::vector<std::string> ids) {
    // The kind is padded and capitalised here while query_ asks for "image", so the tests find
    // what they add only if both forms lead to the same list.
    return {.scope_id = "scene-scope",
            .document_id = "d1",
            .section_id = "s1",
            .kind = " Image ",
            .asset_ids = std::move(ids)};
  }

  const lists::GenerationListAssetQuery query_{.scope_id = "scene-scope", .kind = "image"};
};

// The kind and text of a failed list operation, or what it answered.
template <typename T>
std::string ListOutcome(const Result<T>& answer) {
  if (answer.ok()) return "ok";
  return dg::ErrorKindOf(answer.error()) + ": " + answer.error().Message();
}

TEST_P(ListAssetsBindingTest, AddsCountIdsAsGivenAndAnswerWhatWasNew) {
  // All 101 ids name one asset and are still refused: the limit counts ids as given, before
  // repeats are dropped.
  EXPECT_EQ(ListOutcome(service_->AddGenerationListAssets(
                ctx_, "p1", ListAdd(std::vector<std::string>(101, "a1")))),
            "invalid_input: assetIds cannot contain more than 100 items");

  // Exactly 100 ids pass the limit, then collapse into one listed item and one added id.
  Result<dg::AddGenerationListAssetsResponse> first =
      service_->AddGenerationListAssets(ctx_, "p1", ListAdd(std::vector<std::string>(100, "a1")));
  PLUVO_ASSERT_OK(first);
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->added_asset_ids, std::vector<std::string>{"a1"});

  // a1 is already listed, so items holds a1 and a2 in the order they were added, while the added
  // ids hold a2 alone.
  Result<dg::AddGenerationListAssetsResponse> again =
      service_->AddGenerationListAssets(ctx_, "p1", ListAdd({"a1", "a2"}));
  PLUVO_ASSERT_OK(again);
  ASSERT_EQ(again->items.size(), 2u);
  EXPECT_EQ(again->items[0].asset_id, "a1");
  EXPECT_EQ(again->added_asset_ids, std::vector<std::string>{"a2"});

  // Moves a1 to another project while its entry stays in the list of p1. Listing then fails as a
  // whole instead of leaving a1 out, although a2 is still valid.
  Exec("UPDATE library_assets SET project_id = 'p2' WHERE id = 'a1'");
  EXPECT_EQ(ListOutcome(service_->ListGenerationListAssets(ctx_, "p1", query_)),
            "internal: generation list media asset \"a1\" does not match its persisted scope");
}

TEST_P(ListAssetsBindingTest, EveryViewReachesTheListsOfItsAccountOnly) {
  PLUVO_ASSERT_OK(service_->AddGenerationListAssets(ctx_, "p1", ListAdd({"a1"})));
  // The same foreign account is tried twice, once on the base service and once through ForContext.
  // Both give the same refusal, so the account in the context decides, not the view the call
  // enters by.
  const Context other = domain::WithAccount(ctx_, "acct-2");
  EXPECT_EQ(ListOutcome(service_->ListGenerationListAssets(other, "p1", query_)),
            "not_found: project \"p1\" not found");
  EXPECT_EQ(
      ListOutcome(service_->ForContext(other).DeleteGenerationListAsset(other, "p1", query_, "a1")),
      "not_found: project \"p1\" not found");

  const Context owner = domain::WithAccount(ctx_, "acct-1");
  // The owner still sees one item, which also shows that the refused delete above removed nothing.
  Result<dg::GenerationListAssetsResponse> own =
      service_->ForContext(owner).ListGenerationListAssets(owner, "p1", query_);
  PLUVO_ASSERT_OK(own);
  EXPECT_EQ(own->items.size(), 1u);
}

TEST_P(ListAssetsBindingTest, AServiceWithoutListsSaysSo) {
  // These dependencies leave list_assets unset; list, add and delete must then give the same text.
  GenerationService bare = NewGenerationService(Dependencies());
  const std::string want = "internal: generation list asset service is nil";
  EXPECT_EQ(ListOutcome(bare.ListGenerationListAssets(ctx_, "p1", query_)), want);
  EXPECT_EQ(ListOutcome(bare.AddGenerationListAssets(ctx_, "p1", ListAdd({"a1"}))), want);
  EXPECT_EQ(ListOutcome(bare.DeleteGenerationListAsset(ctx_, "p1", query_, "a1")), want);
}

INSTANTIATE_TEST_SUITE_P(Engines, ListAssetsBindingTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
