// One asset slot changed or deleted: numbers that stay put, tombstones, the still-active
// rule for deletes, and the selections that follow a slot's selected flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/server/internal/service/generation/tasks/store_test_support.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TaskAssetSlotTest : public testing::StoreDatabaseTest {};

std::vector<int64_t> Slots(const GenerationTaskRecord& task) {
  std::vector<int64_t> slots;
  for (const GenerationAsset& asset : task.assets) slots.push_back(asset.slot_index);
  return slots;
}

TEST_P(TaskAssetSlotTest, DeletedSlotsKeepTheOtherNumbers) {
  GenerationTaskRecord task = Completed("t1", "image", 4);
  task.skip_default_selection = true;
  PLUVO_ASSERT_OK(store_->Upsert(task));

  auto deleted = store_->DeleteAsset("t1", 1);
  PLUVO_ASSERT_OK(deleted);
  ASSERT_TRUE(deleted->second);
  EXPECT_THAT(Slots(deleted->first), ElementsAre(0, 2, 3));
  EXPECT_THAT(deleted->first.deleted_asset_slots, ElementsAre(1));
  EXPECT_EQ(deleted->first.resource_type, "character");
  EXPECT_EQ(deleted->first.assets[1].asset_id, "t1-2");

  // Slot 3 is still addressed as 3.
  auto updated = store_->UpdateAsset("t1", 3, true, std::string(" three "), "");
  PLUVO_ASSERT_OK(updated);
  ASSERT_TRUE(updated->second);
  EXPECT_EQ(updated->first.assets[2].title, "three");
  EXPECT_EQ(updated->first.assets[2].slot_index, 3);

  auto again = store_->DeleteAsset("t1", 1);
  PLUVO_ASSERT_OK(again);
  EXPECT_TRUE(again->second);
  EXPECT_THAT(again->first.deleted_asset_slots, ElementsAre(1));

  // A deleted slot is gone for updates; a negative slot and a missing task find nothing.
  for (auto [id, slot] : std::vector<std::pair<std::string, int64_t>>{
           {"t1", 1}, {"t1", -1}, {"t1", 9}, {"missing", 0}}) {
    SCOPED_TRACE(id + "/" + std::to_string(slot));
    auto none = store_->UpdateAsset(id, slot, true, std::nullopt, "");
    PLUVO_ASSERT_OK(none);
    EXPECT_FALSE(none->second);
  }
  // Deleting a slot number that holds no asset records it as deleted.
  auto empty_slot = store_->DeleteAsset("t1", 7);
  PLUVO_ASSERT_OK(empty_slot);
  EXPECT_TRUE(empty_slot->second);
  EXPECT_THAT(empty_slot->first.deleted_asset_slots, ElementsAre(1, 7));
}

TEST_P(TaskAssetSlotTest, RunningTasksUpdateButNeverDeleteSlots) {
  PLUVO_ASSERT_OK(store_->Upsert(Completed("t1", "image", 2, "running")));
  auto refused = store_->DeleteAsset("t1", 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrTaskStillActive()));
  EXPECT_THAT(Slots(Read("t1")), ElementsAre(0, 1));

  auto updated = store_->UpdateAsset("t1", 0, std::nullopt, std::string("cover"), "scene");
  PLUVO_ASSERT_OK(updated);
  EXPECT_TRUE(updated->second);
  EXPECT_EQ(updated->first.assets[0].title, "cover");
  EXPECT_EQ(Read("t1").resource_type, "scene");
}

TEST_P(TaskAssetSlotTest, TitlesAndResourceTypes) {
  PLUVO_ASSERT_OK(store_->Upsert(Completed("t1", "image", 1)));
  // An unknown resource type keeps the stored one; a given blank title clears the title,
  // and no title at all leaves the asset's own.
  auto cleared = store_->UpdateAsset("t1", 0, std::nullopt, std::string("  "), "villain");
  PLUVO_ASSERT_OK(cleared);
  EXPECT_EQ(cleared->first.assets[0].title, "");
  EXPECT_EQ(cleared->first.resource_type, "character");
  EXPECT_EQ(Read("t1").resource_type, "character");
  auto untouched = store_->UpdateAsset("t1", 0, true, std::nullopt, "");
  PLUVO_ASSERT_OK(untouched);
  EXPECT_EQ(untouched->first.assets[0].title, Read("t1").assets[0].title);
}

TEST_P(TaskAssetSlotTest, SelectedFlagsDriveProjectSelections) {
  for (const char* id : {"i1", "i2"}) {
    GenerationTaskRecord task = Completed(id, "image", 2);
    task.skip_default_selection = true;
    PLUVO_ASSERT_OK(store_->Upsert(task));
  }
  PLUVO_ASSERT_OK(store_->UpdateAsset("i1", 1, true, std::nullopt, ""));
  PLUVO_ASSERT_OK(store_->UpdateAsset("i2", 0, true, std::nullopt, ""));
  // Images accumulate.
  EXPECT_THAT(SelectedAssets(), ::testing::UnorderedElementsAre("i1-1", "i2-0"));
  PLUVO_ASSERT_OK(store_->UpdateAsset("i1", 1, false, std::nullopt, ""));
  EXPECT_THAT(SelectedAssets(), ElementsAre("i2-0"));
  EXPECT_THAT(SelectedSlots("i1"), IsEmpty());

  for (const char* id : {"v1", "v2"}) {
    GenerationTaskRecord task = Completed(id, "video", 1);
    task.skip_default_selection = true;
    PLUVO_ASSERT_OK(store_->Upsert(task));
  }
  PLUVO_ASSERT_OK(store_->UpdateAsset("v1", 0, true, std::nullopt, ""));
  PLUVO_ASSERT_OK(store_->UpdateAsset("v2", 0, true, std::nullopt, ""));
  // A video displaces the other video and clears its slot; the image stays.
  EXPECT_THAT(SelectedAssets(), ::testing::UnorderedElementsAre("i2-0", "v2-0"));
  EXPECT_THAT(SelectedSlots("v1"), IsEmpty());
  EXPECT_THAT(SelectedSlots("v2"), ElementsAre(0));

  // Deleting a selected slot removes its selection.
  auto deleted = store_->DeleteAsset("v2", 0);
  PLUVO_ASSERT_OK(deleted);
  EXPECT_THAT(SelectedAssets(), ElementsAre("i2-0"));
}

INSTANTIATE_TEST_SUITE_P(Engines, TaskAssetSlotTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::tasks
