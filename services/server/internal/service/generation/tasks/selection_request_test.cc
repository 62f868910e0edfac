// Selection requests and removals against stored rows: source tasks of another project,
// direct selections, images that accumulate under append and videos that never do, labels
// kept, cleared or replaced, stable ids of a task slot, removal by id and by request, and
// a catalog project whose selections change while the asset is being copied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/generation/tasks/store_test_support.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::generationstore::ProjectSelectedAssetModel;
using repository::generationstore::testing::At;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Request = UpdateSelectedGenerationAssetRequest;

// Base for the request and removal tests, run once per engine in kEngines. The tests store tasks
// or library assets, send requests through store_, and read rows and slot flags back from storage.
class SelectionRequestTest : public testing::StoreDatabaseTest {
 protected:
  // A stored task whose slots select nothing by default.
  void PutTask(const std::string& id, const std::string& kind, int assets) {
    GenerationTaskRecord task = Completed(id, kind, assets);
    task.skip_default_selection = true;
    PLUVO_ASSERT_OK(store_->Upsert(task));
  }

  // Leaves resource_id and source_document_id out, so a stored selection can have got them from
  // the task alone.
  static Request SlotRequest(const std::string& task, int64_t slot) {
    return Request{.resource_type = "character", .task_id = task, .asset_index = slot};
  }

  // A direct selection of a library asset for the character of s1.
  Request DirectRequest(const std::string& asset, const std::string& kind) {
    // The asset is created and linked to p1 before the request is built. The request names no
    // task, which makes it a direct selection with slot -1.
    AddAsset(asset, "", "", "ready", kind);
    Link("p1", asset);
    return Request{.resource_type = "character",
                   .resource_id = "s1",
                   .media_asset_id = asset,
                   .kind = kind,
                   .source_document_id = "d1"};
  }

  // For requests that must succeed: a failure or a false result is reported here.
  ProjectSelectedAssetModel Select(const Request& request) {
    auto stored = store_->UpsertSelectedAsset("p1", request);
    PLUVO_EXPECT_OK(stored);
    EXPECT_TRUE(stored.ok() && stored->second);
    // Returns the row as read back from storage, not the one the call handed out, so the callers'
    // assertions check what was really written.
    for (const auto& row : SelectedRows()) {
      if (stored.ok() && row.id == stored->first.id) return row;
    }
    ADD_FAILURE() << "selection not stored";
    return {};
  }
};

// The conflict must be detected before resolution writes anything, so the test checks rows, slot
// flags and the task's timestamp as well as the error.
TEST_P(SelectionRequestTest, ASourceTaskOfAnotherProjectIsAConflict) {
  AddProject("p2");
  PutTask("t1", "image", 1);
  GenerationTaskRecord other = NewTask("t2", "completed");
  other.project_id = "p2";
  AddAsset("t2-0", "", "", "ready", "image");
  Link("p2", "t2-0");
  other.assets = {GenerationAsset{.asset_id = "t2-0", .kind = "image"}};
  PLUVO_ASSERT_OK(store_->Upsert(other));
  // Resolution gives a task a new updated_at when it marks a slot; an unchanged value shows that
  // the refused request did not get that far.
  const std::string before = Read("t2").updated_at;

  auto refused = store_->UpsertSelectedAsset("p1", SlotRequest("t2", 0));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), domain::ErrCatalogConflict)) << refused.error().Message();
  EXPECT_EQ(refused.error().Message(), "catalog conflict");
  EXPECT_THAT(SelectedRows(), IsEmpty());
  EXPECT_THAT(SelectedRows("p2"), IsEmpty());
  EXPECT_THAT(SelectedSlots("t2"), IsEmpty());
  EXPECT_EQ(Read("t2").updated_at, before);
}

TEST_P(SelectionRequestTest, ATaskSlotBecomesATaskDerivedSelection) {
  PutTask("t1", "image", 2);
  ProjectSelectedAssetModel row = Select(SlotRequest("t1", 1));
  // Slot 1 of t1 holds the asset t1-1. The resource s1 and document d1 asserted below were not in
  // the request and come from the task.
  EXPECT_EQ(row.asset_id, "t1-1");
  EXPECT_EQ(row.source_task_id.value_or(""), "t1");
  EXPECT_EQ(row.source_slot_index, 1);
  EXPECT_EQ(row.source_type.value_or(""), "generated");
  EXPECT_EQ(row.resource_id.value_or(""), "s1");
  EXPECT_EQ(row.source_document_id.value_or(""), "d1");
  EXPECT_THAT(SelectedSlots("t1"), ElementsAre(1));

  // The same slot under another title keeps its row.
  Request retitled = SlotRequest("t1", 1);
  retitled.resource_title = "Hero";
  ProjectSelectedAssetModel again = Select(retitled);
  // Resolution looks for an active row of the same task slot and takes over its id, so a new title
  // updates that row and the count stays at one.
  EXPECT_EQ(again.id, row.id);
  EXPECT_EQ(again.resource_title.value_or(""), "Hero");
  EXPECT_EQ(SelectedRows().size(), 1u);

  // A deleted slot or a slot without an asset selects nothing.
  for (int64_t slot : {int64_t{5}}) {
    // The task has two assets, in slots 0 and 1, so slot 5 has no position. The call succeeds with
    // false instead of failing.
    auto none = store_->UpsertSelectedAsset("p1", SlotRequest("t1", slot));
    PLUVO_ASSERT_OK(none);
    EXPECT_FALSE(none->second);
  }
}

TEST_P(SelectionRequestTest, MissingTasksAndSlotlessRequestsBecomeDirectSelections) {
  AddAsset("lib", "", "", "ready", "image");
  Link("p1", "lib");
  PutTask("t1", "image", 1);
  struct Case {
    std::string name;
    Request request;
  };
  // Two ways to name a task without deriving from it: "gone" is not stored, and the second request
  // gives t1 but no index, which leaves slot -1. In both the task reference is dropped and the
  // library asset is selected directly.
  const std::vector<Case> cases = {
      {"missing task", Request{.resource_type = "character",
                               .media_asset_id = "lib",
                               .task_id = "gone",
                               .asset_index = 0}},
      {"no slot", Request{.resource_type = "character", .media_asset_id = "lib", .task_id = "t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectSelectedAssetModel row = Select(c.request);
    EXPECT_FALSE(row.source_task_id.has_value());
    EXPECT_EQ(row.source_slot_index, -1);
    EXPECT_EQ(row.source_type.value_or(""), "uploaded");
    EXPECT_EQ(row.asset_id, "lib");
  }
  // Without an asset id there is nothing to select.
  auto none = store_->UpsertSelectedAsset(
      "p1", Request{.resource_type = "character", .task_id = "gone", .asset_index = 0});
  PLUVO_ASSERT_OK(none);
  EXPECT_FALSE(none->second);
  const Request direct = DirectRequest("x", "image");
  // Resolution stops on a project id that is empty after cleaning, so blank and whitespace-only
  // ids give false even though the request itself could be selected.
  for (const char* project : {"", "  "}) {
    auto blank = store_->UpsertSelectedAsset(project, direct);
    PLUVO_ASSERT_OK(blank);
    EXPECT_FALSE(blank->second);
  }
}

// Replacement works per media kind within a resource. Append suspends it for images and has no
// effect on videos.
TEST_P(SelectionRequestTest, AppendKeepsOtherImagesButNeverOtherVideos) {
  Select(DirectRequest("img-1", "image"));
  Request second = DirectRequest("img-2", "image");
  second.append = true;
  Select(second);
  EXPECT_THAT(SelectedAssets(), UnorderedElementsAre("img-1", "img-2"));
  // Without append an image replaces the others.
  Select(DirectRequest("img-3", "image"));
  EXPECT_THAT(SelectedAssets(), ElementsAre("img-3"));

  // The first video leaves img-3 selected, because only rows of the same kind are displaced. vid-2
  // then replaces vid-1 although its request sets append.
  Select(DirectRequest("vid-1", "video"));
  Request video = DirectRequest("vid-2", "video");
  video.append = true;
  Select(video);
  EXPECT_THAT(SelectedAssets(), UnorderedElementsAre("img-3", "vid-2"));
}

// Displacing a task's selection must also clear the flag on that task's slot, or v1 would still
// look selected after its row is gone. The test sends no removal for v1.
TEST_P(SelectionRequestTest, ASelectedTaskVideoClearsTheSlotItDisplaces) {
  PutTask("v1", "video", 1);
  PutTask("v2", "video", 1);
  Select(SlotRequest("v1", 0));
  Select(SlotRequest("v2", 0));
  EXPECT_THAT(SelectedAssets(), ElementsAre("v2-0"));
  EXPECT_THAT(SelectedSlots("v1"), IsEmpty());
  EXPECT_THAT(SelectedSlots("v2"), ElementsAre(0));
}

TEST_P(SelectionRequestTest, LabelsAreKeptClearedOrReplaced) {
  Request request = DirectRequest("img", "image");
  // The surrounding blanks are trimmed before storing, so " front " reads back as "front".
  request.label = " front ";
  EXPECT_EQ(Select(request).label.value_or(""), "front");
  struct Step {
    std::optional<std::string> label;
    std::optional<std::string> stored;
  };
  // The steps build on each other and must stay in this order: absent keeps "front", "side"
  // replaces it, absent now keeps "side", and a blank label clears it to no value.
  for (const Step& step : std::vector<Step>{{std::nullopt, "front"},
                                            {"side", "side"},
                                            {std::nullopt, "side"},
                                            {"  ", std::nullopt}}) {
    SCOPED_TRACE(step.label.value_or("<absent>"));
    request.label = step.label;
    EXPECT_EQ(Select(request).label, step.stored);
  }
}

TEST_P(SelectionRequestTest, RemovalByIdStaysInItsProject) {
  AddProject("p2");
  PutTask("t1", "image", 1);
  ProjectSelectedAssetModel row = Select(SlotRequest("t1", 0));
  // Naming another project gives false and leaves the row in place. The removal for " p1 " below
  // succeeds because the id is cleaned before the comparison.
  EXPECT_THAT(store_->DeleteSelectedAsset("p2", row.id), testsupport::IsOkAndHolds(false));
  EXPECT_EQ(SelectedRows().size(), 1u);

  EXPECT_THAT(store_->DeleteSelectedAsset(" p1 ", row.id), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(SelectedRows(), IsEmpty());
  EXPECT_THAT(SelectedSlots("t1"), IsEmpty());
  // Repeating the removal gives false, as does an id that was never stored.
  EXPECT_THAT(store_->DeleteSelectedAsset("p1", row.id), testsupport::IsOkAndHolds(false));
  EXPECT_THAT(store_->DeleteSelectedAsset("p1", "missing"), testsupport::IsOkAndHolds(false));
}

TEST_P(SelectionRequestTest, RemovalByRequestFindsTheSlotUnderAnotherTitle) {
  PutTask("t1", "image", 1);
  Request titled = SlotRequest("t1", 0);
  titled.resource_title = "Stored title";
  Select(titled);
  Request other = SlotRequest("t1", 0);
  other.resource_title = "Another title";
  // The other title does not matter here: the removal can still find the row through task t1 and
  // slot 0, and it clears the slot's flag too.
  EXPECT_THAT(store_->DeleteSelectedAssetByRequest("p1", other), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(SelectedRows(), IsEmpty());
  EXPECT_THAT(SelectedSlots("t1"), IsEmpty());
  EXPECT_THAT(store_->DeleteSelectedAssetByRequest("p1", other), testsupport::IsOkAndHolds(false));

  // A direct selection is found by its id alone: the same description removes it.
  Request direct = DirectRequest("lib", "image");
  Select(direct);
  Request elsewhere = direct;
  // With s2 in place of s1 the request describes a different selection. It has no task and slot
  // -1, so no task slot can lead to the stored row either, and the result is false.
  elsewhere.resource_id = "s2";
  EXPECT_THAT(store_->DeleteSelectedAssetByRequest("p1", elsewhere),
              testsupport::IsOkAndHolds(false));
  EXPECT_THAT(store_->DeleteSelectedAssetByRequest("p1", direct), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(SelectedRows(), IsEmpty());
}

// A project with its own catalog: the asset is copied with no gate held, then the request
// is resolved again and must find what it found before.
class CatalogSelectionRequestTest : public SelectionRequestTest {
 protected:
  void SetUp() override {
    SelectionRequestTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be checked here before store_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("pc", repository::projects::kStorageModeLegacyFiles);
    AddDocumentAndSection("pc", "d1", "s1");
    // The fixture keeps a pointer to the catalog it gives the store, so a test can add records
    // beforehand and inspect the links afterwards.
    catalog_ = std::make_shared<testing::MemoryCatalog>(domain::CatalogScope{"project", "pc"});
    store_->SetCatalogServices(testing::ResolverFor({{"pc", catalog_}}), media_);
  }
  std::shared_ptr<testing::MemoryCatalog> catalog_;
};

TEST_P(CatalogSelectionRequestTest, ASelectionStoredDuringTheCopyIsAChange) {
  for (const char* id : {"vid", "rival"}) {
    AddAsset(id, "pc", "", "ready", "video");
    media_->AddAsset({.id = id});
  }
  // The hook runs during the copy, after the first snapshot and before the second, when the
  // request holds no gate. Writing straight through repo_ stands for another client getting in
  // between.
  media_->OnEnsure([this](const std::string&, const std::string&) {
    ProjectSelectedAssetModel rival;
    // The rival is a video for the same character s1, so it belongs to the rows the request would
    // replace. The first snapshot has no such row and the second has one, which makes them
    // unequal.
    rival.id = "selected-rival";
    rival.project_id = "pc";
    rival.resource_type = "character";
    rival.resource_id = "s1";
    rival.asset_id = "rival";
    rival.source_slot_index = -1;
    rival.created_at = At(1);
    rival.updated_at = At(1);
    return repo_->UpsertProjectSelectedAsset(ctx_, rival);
  });
  Request request{
      .resource_type = "character", .resource_id = "s1", .media_asset_id = "vid", .kind = "video"};
  auto changed = store_->UpsertSelectedAsset("pc", request);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(Is(changed.error(), ErrSelectionChangedDuringPreparation()))
      << changed.error().Message();
  // The refused request must leave the rival selected and must not add vid.
  EXPECT_THAT(SelectedAssets("pc"), ElementsAre("rival"));
}

TEST_P(CatalogSelectionRequestTest, TheCopiedAssetIsSelectedThroughTheCatalog) {
  AddAsset("vid", "pc", "", "ready", "video");
  media_->AddAsset({.id = "vid"});
  domain::CatalogRecord record;
  record.id = "vid";
  record.status = std::string(domain::kCatalogStatusReady);
  record.storage_kind = std::string(domain::kStorageLocal);
  catalog_->AddRecord(record);
  Request request{
      .resource_type = "character", .resource_id = "s1", .media_asset_id = "vid", .kind = "video"};
  auto stored = store_->UpsertSelectedAsset("pc", request);
  PLUVO_ASSERT_OK(stored);
  EXPECT_TRUE(stored->second);
  // The request is resolved twice but the asset is copied once, so exactly one call for pc/vid is
  // expected.
  std::vector<std::string> linked;
  for (const auto& call : media_->Ensured())
    linked.push_back(call.project_id + "/" + call.asset_id);
  EXPECT_THAT(linked, ElementsAre("pc/vid"));
  // In a catalog project the selection is a link whose owner is the selection's id, so the check
  // goes through the catalog instead of the stored rows.
  auto live = catalog_->Live(domain::kLinkSelectedResource, stored->first.id);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].asset_id, "vid");
}

TEST_P(CatalogSelectionRequestTest, WithoutAMediaFacadeTheDataIsInvalid) {
  AddAsset("vid", "pc", "", "ready", "video");
  // The catalog still resolves for pc, but the media facade is null. The request names an asset,
  // so it passes the first snapshot and fails where the copy would need the facade.
  store_->SetCatalogServices(testing::ResolverFor({{"pc", catalog_}}), nullptr);
  auto refused = store_->UpsertSelectedAsset(
      "pc", Request{.resource_type = "character", .media_asset_id = "vid", .kind = "video"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), domain::ErrInvalidCatalogData));
}

INSTANTIATE_TEST_SUITE_P(Engines, SelectionRequestTest, kEngines, EngineName);
// The catalog suite runs its own three tests per engine; deriving from SelectionRequestTest does
// not repeat the tests of that suite.
INSTANTIATE_TEST_SUITE_P(Engines, CatalogSelectionRequestTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::tasks
