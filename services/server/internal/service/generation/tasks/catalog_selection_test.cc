// Selections as catalog links on a real SQLite file and on the PostgreSQL test server: a
// video selection that replaces another moves the selected flag between the two slots'
// output links; selections of projects without a catalog are rows removed directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/generation/tasks/memory_doubles.h"
#include "services/server/internal/service/generation/tasks/selection_rules.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Fixture run once for each engine in kEngines. It wires a real task repository and Service to the
// test database and builds media and catalog doubles beside them. The doubles are not attached to
// the store here: a test that wants a catalog calls SetCatalogServices itself, which lets the
// second test run without one.
class CatalogSelectionTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<repository::generationstore::GenerationTaskRepository>(db_);
    store_ = std::make_unique<Service>(repo_);
    media_ = std::make_shared<testing::MemoryMedia>();
    catalog_ = std::make_shared<testing::MemoryCatalog>(domain::CatalogScope{"project", "c1"});
  }

  // A completed video task of c1 whose slot 0 holds asset, selected.
  GenerationTaskRecord Video(const std::string& id, const std::string& asset) {
    // The asset goes under one id into the database, the media double and the catalog double, so a
    // lookup through each of them finds it.
    AddAsset(asset, "c1", "", "ready", "video");
    Link("c1", asset);
    media_->AddAsset({.id = asset});
    domain::CatalogRecord record;
    record.id = asset;
    record.status = std::string(domain::kCatalogStatusReady);
    // Local storage is what lets the selection succeed; the first test later swaps in an S3 record
    // and expects a refusal.
    record.storage_kind = std::string(domain::kStorageLocal);
    catalog_->AddRecord(record);
    GenerationTaskRecord task;
    task.id = id;
    task.project_id = "c1";
    task.kind = "video";
    task.route_id = "route";
    task.status = "completed";
    task.document_id = "d1";
    task.section_id = "s1";
    task.resource_type = "character";
    // The selected flag keeps its default here; a test that needs it set does so on its own copy
    // of the record.
    task.assets = {GenerationAsset{.asset_id = asset, .kind = "video"}};
    return task;
  }

  bool OutputSelected(const std::string& task) {
    auto links = catalog_->Live(domain::kLinkGenerationOutput, task);
    // Must be EXPECT, since ASSERT cannot be used in a function returning bool. The emptiness
    // check below then keeps a failed count from indexing an empty vector.
    EXPECT_EQ(links.size(), 1u);
    return !links.empty() && links[0].selected;
  }

  std::shared_ptr<repository::generationstore::GenerationTaskRepository> repo_;
  std::unique_ptr<Service> store_;
  std::shared_ptr<testing::MemoryMedia> media_;
  std::shared_ptr<testing::MemoryCatalog> catalog_;
};

TEST_P(CatalogSelectionTest, ReplacingAVideoMovesTheSlotFlag) {
  AddProject("c1", repository::projects::kStorageModeLegacyFiles);
  // Attached before the upserts, because OutputSelected reads the output links that those upserts
  // leave in the catalog.
  store_->SetCatalogServices(testing::ResolverFor({{"c1", catalog_}}), media_);
  GenerationTaskRecord first = Video("t1", "v1");
  GenerationTaskRecord second = Video("t2", "v2");
  // Keeps the upsert from selecting the output of t2, so a later true can only come from the
  // batch.
  second.skip_default_selection = true;
  PLUVO_ASSERT_OK(store_->Upsert(first));
  PLUVO_ASSERT_OK(store_->Upsert(second));
  EXPECT_TRUE(OutputSelected("t1"));
  EXPECT_FALSE(OutputSelected("t2"));

  // The first task's selection as the project's stored row.
  first.assets[0].selected = true;
  auto [old_row, found] = ProjectSelectedAssetModelFromTaskAsset(0, false, first);
  ASSERT_TRUE(found);
  // Stored through the repository and not the service, which leaves moving the flags to the batch
  // below.
  PLUVO_ASSERT_OK(repo_->UpsertProjectSelectedAsset(ctx_, old_row));

  auto [row, ok] = ProjectSelectedAssetModelFromTaskAsset(0, false, second);
  ASSERT_TRUE(ok);
  PLUVO_ASSERT_OK(store_->WriteCatalogSelectionBatch(ctx_, true, true, "video", row));
  EXPECT_FALSE(OutputSelected("t1"));
  EXPECT_TRUE(OutputSelected("t2"));
  // The replaced selection must leave no live link behind, while the new one has exactly one.
  EXPECT_EQ(catalog_->Live(domain::kLinkSelectedResource, old_row.id).size(), 0u);
  EXPECT_EQ(catalog_->Live(domain::kLinkSelectedResource, row.id).size(), 1u);
  // An empty list shows that the batch finished its catalog mutations and left none waiting.
  auto pending = repo_->PendingCatalogMutations(ctx_, "c1");
  PLUVO_ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());

  // An asset the catalog holds only remotely cannot be selected.
  domain::CatalogRecord remote;
  // Same id and ready status as the record made by Video, so the storage kind is the only
  // difference and the row accepted above is now refused.
  remote.id = "v2";
  remote.status = std::string(domain::kCatalogStatusReady);
  remote.storage_kind = std::string(domain::kStorageS3);
  catalog_->AddRecord(remote);
  EXPECT_TRUE(Is(store_->WriteCatalogSelectionBatch(ctx_, true, true, "video", row),
                 ErrAssetRequiresLocalMaterialization()));
}

TEST_P(CatalogSelectionTest, WithoutACatalogSelectionsAreRowsRemovedDirectly) {
  AddProject("c1", repository::projects::kStorageModeDocumentDB);
  GenerationTaskRecord task = Video("t1", "v1");
  PLUVO_ASSERT_OK(store_->Upsert(task));
  task.assets[0].selected = true;
  auto [row, found] = ProjectSelectedAssetModelFromTaskAsset(0, false, task);
  ASSERT_TRUE(found);
  PLUVO_ASSERT_OK(store_->WriteSelectedCatalogRow(ctx_, false, row));

  // A blank resource id and, below, a negative slot answer false without an error. Neither removes
  // anything, as the later delete by id still finds the row.
  EXPECT_THAT(store_->DeleteSelectedCatalogSlot(ctx_, "c1", "character", " ", 0),
              testsupport::IsOkAndHolds(false));
  EXPECT_THAT(store_->DeleteSelectedCatalogSlot(ctx_, "c1", "character", "t1", -1),
              testsupport::IsOkAndHolds(false));
  // The result tells whether a row was removed, so repeating the same delete is no error but gives
  // false.
  EXPECT_THAT(store_->DeleteSelectedCatalogRow(ctx_, row.id), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(store_->DeleteSelectedCatalogRow(ctx_, row.id), testsupport::IsOkAndHolds(false));
  // A batch asked for directly needs a catalog.
  EXPECT_TRUE(Is(store_->WriteCatalogSelectionBatch(ctx_, false, false, "video", row),
                 domain::ErrInvalidCatalogData));
}

INSTANTIATE_TEST_SUITE_P(Engines, CatalogSelectionTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::tasks
