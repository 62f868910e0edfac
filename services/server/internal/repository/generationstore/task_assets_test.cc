// The child rows of a task on a real SQLite file and on the PostgreSQL test server: the
// library check of database projects, tombstones, references and attempts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::repository::generationstore {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using testing::At;
using testing::Task;

// Runs the child-row methods against each engine and reads the results back through Stored, so the
// expectations cover what the database holds and not just the returned errors. The helper renders
// each slot as index and asset id, such as "0:linked", which lets one matcher check both.
class TaskChildRowsTest : public testing::GenerationDatabaseTest {
 protected:
  std::vector<std::string> SlotAssets(const std::string& task) {
    std::vector<std::string> out;
    for (const GenerationTaskAssetModel& slot : Stored(task).assets) {
      out.push_back(std::to_string(slot.slot_index) + ":" + slot.asset_id);
    }
    return out;
  }
};

// Stores one valid row first, then tries lists that must be refused. That row has to survive each
// of them, which shows that the delete at the start of a replacement is rolled back.
TEST_P(TaskChildRowsTest, AssetRowsOfADatabaseProjectNeedLinkedReadyAssets) {
  AddProject("db", projects::kStorageModeDocumentDB);
  AddProject("legacy", projects::kStorageModeLegacyFiles);
  // Each asset differs in one condition: "linked" meets them all, "unlinked" lacks the link to the
  // project, and "pending" has the link but is not ready.
  AddAsset("linked", "db");
  Link("db", "linked");
  AddAsset("unlinked", "db");
  AddAsset("pending", "db", "", "pending");
  Link("db", "pending");
  Put(Task("t-db", "db", "completed"));
  Put(Task("t-legacy", "legacy", "completed"));
  PLUVO_ASSERT_OK(tasks_->ReplaceGenerationTaskAssetRows(
      ctx_, "t-db", {{.slot_index = 0, .asset_id = "linked"}}));

  struct Case {
    const char* name;
    std::vector<GenerationTaskAssetModel> rows;
    std::string want_error;
  };
  // The first two cases share one message, which says that the asset does not exist, was deleted
  // or is not linked to the project. The third puts a valid row before the blank one, so a good
  // row must not be stored on its own.
  for (const Case& c :
       {Case{"unlinked asset",
             {{.slot_index = 1, .asset_id = "unlinked"}},
             "素材不存在、已删除或未关联当前项目"},
        Case{"asset not ready",
             {{.slot_index = 1, .asset_id = "pending"}},
             "素材不存在、已删除或未关联当前项目"},
        Case{"blank asset id",
             {{.slot_index = 0, .asset_id = "linked"}, {.slot_index = 4, .asset_id = " "}},
             "generation task asset row for task t-db slot 4 is missing asset_id"}}) {
    SCOPED_TRACE(c.name);
    Error err = tasks_->ReplaceGenerationTaskAssetRows(ctx_, "t-db", c.rows);
    EXPECT_EQ(err.Message(), c.want_error);
    EXPECT_THAT(SlotAssets("t-db"), ::testing::ElementsAre("0:linked"));
  }

  // The same unlinked asset is accepted here, because the library check applies to database
  // projects only.
  PLUVO_EXPECT_OK(tasks_->ReplaceGenerationTaskAssetRows(
      ctx_, "t-legacy", {{.slot_index = 2, .asset_id = "unlinked"}}));
  GenerationTaskModel legacy = Stored("t-legacy");
  ASSERT_EQ(legacy.assets.size(), 1u);
  ASSERT_TRUE(legacy.assets[0].asset.has_value());
  EXPECT_EQ(legacy.assets[0].asset->filename, "unlinked.png");
  ASSERT_TRUE(legacy.assets[0].asset->project.has_value());
  // The asset loaded with the slot carries its own project, "db", and not the project of the task.
  EXPECT_EQ(legacy.assets[0].asset->project->id, "db");
}

// Follows the tombstones of one task through a replacement and several slot removals.
TEST_P(TaskChildRowsTest, TombstonesAndSlotRemoval) {
  AddProject("p1", projects::kStorageModeLegacyFiles);
  AddAsset("a1", "p1");
  Put(Task("t1", "p1"));
  // The repeated slot is stored once and the negative one is dropped, both without an error.
  PLUVO_ASSERT_OK(tasks_->ReplaceGenerationTaskDeletedSlotRows(
      ctx_, "t1", {{.slot_index = 2}, {.slot_index = 2}, {.slot_index = -1}}));
  std::vector<int64_t> slots;
  for (const auto& t : Stored("t1").deleted_slots) slots.push_back(t.slot_index);
  EXPECT_THAT(slots, ::testing::ElementsAre(2));

  PLUVO_ASSERT_OK(
      tasks_->ReplaceGenerationTaskAssetRows(ctx_, "t1", {{.slot_index = 0, .asset_id = "a1"}}));
  EXPECT_THAT(tasks_->DeleteGenerationTaskAssetSlot(ctx_, "t1", 0),
              testsupport::IsOkAndHolds(true));
  // No asset at slot 5, the tombstone is stored all the same.
  EXPECT_THAT(tasks_->DeleteGenerationTaskAssetSlot(ctx_, "t1", 5),
              testsupport::IsOkAndHolds(true));
  GenerationTaskModel stored = Stored("t1");
  EXPECT_TRUE(stored.assets.empty());
  slots.clear();
  for (const auto& t : stored.deleted_slots) slots.push_back(t.slot_index);
  // Slot 2 comes from the replacement above and 0 and 5 from the removals, so neither storing
  // assets nor removing slots clears earlier tombstones.
  EXPECT_THAT(slots, ::testing::ElementsAre(0, 2, 5));

  EXPECT_THAT(tasks_->DeleteGenerationTaskAssetSlot(ctx_, "t1", -1),
              testsupport::IsOkAndHolds(false));
  // A missing task is a plain false here, while the repository of an account below reports it as a
  // record not found.
  EXPECT_THAT(tasks_->DeleteGenerationTaskAssetSlot(ctx_, "missing", 0),
              testsupport::IsOkAndHolds(false));
  AddProject("pa", projects::kStorageModeLegacyFiles, "acct-a");
  EXPECT_TRUE(IsRecordNotFound(
      tasks_->ForAccount("acct-a").DeleteGenerationTaskAssetSlot(ctx_, "missing", 0).error()));
}

// The middle row has a blank asset id and an empty URL and is dropped. The last keeps index 2, so
// the references are not renumbered.
TEST_P(TaskChildRowsTest, ReferencesKeepUrlsAndDropEmptyRows) {
  AddProject("db", projects::kStorageModeDocumentDB);
  AddAsset("linked", "db");
  Link("db", "linked");
  Put(Task("t1", "db"));
  PLUVO_ASSERT_OK(tasks_->ReplaceGenerationTaskReferenceRows(
      ctx_, "t1",
      {{.ref_index = 0, .url = "https://example.test/a.png"},
       {.ref_index = 1, .asset_id = " ", .url = ""},
       {.ref_index = 2, .asset_id = "linked"}}));
  std::vector<std::string> refs;
  for (const auto& r : Stored("t1").references) {
    refs.push_back(std::to_string(r.ref_index) + ":" + r.asset_id.value_or("-") + ":" +
                   r.url.value_or("-"));
  }
  EXPECT_THAT(refs, ::testing::ElementsAre("0:-:https://example.test/a.png", "2:linked:-"));
  AddAsset("loose", "db");
  // The new asset is ready but has no link to the project, so the call fails and both earlier
  // references stay.
  EXPECT_EQ(
      tasks_->ReplaceGenerationTaskReferenceRows(ctx_, "t1", {{.asset_id = "loose"}}).Message(),
      "素材不存在、已删除或未关联当前项目");
  EXPECT_EQ(Stored("t1").references.size(), 2u);
}

// Creates the attempts oldest first, so the newest-first order must come from created_at and not
// from the order of insertion. With a limit of 2, "att2" leads and "att0" is cut off. The padded
// task id and the status " Queued " also cover the trimming.
TEST_P(TaskChildRowsTest, AttemptsNewestFirst) {
  AddProject("p1");
  Put(Task("t1", "p1"));
  for (int i = 0; i < 3; ++i) {
    PLUVO_ASSERT_OK(tasks_->CreateGenerationTaskAttempt(ctx_, {.id = "att" + std::to_string(i),
                                                               .task_id = "t1",
                                                               .action = "submit",
                                                               .status = " Queued ",
                                                               .created_at = At(i)}));
  }
  auto newest = tasks_->ListGenerationTaskAttempts(ctx_, " t1 ", 2);
  PLUVO_ASSERT_OK(newest);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].id, "att2");
  EXPECT_EQ((*newest)[0].status, "queued");
  auto all = tasks_->ListAllGenerationTaskAttempts(ctx_, "t1");
  PLUVO_ASSERT_OK(all);
  // Only the number is compared, because this listing promises no order.
  EXPECT_EQ(all->size(), 3u);
}

// Runs each test above once per engine.
INSTANTIATE_TEST_SUITE_P(Engines, TaskChildRowsTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::generationstore
