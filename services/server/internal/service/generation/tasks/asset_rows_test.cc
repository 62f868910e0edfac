// Task records to child rows and back: reference order, effective slot numbers, deleted
// slots and the gaps that read back as deleted; the record read from rows and the client
// view of it.
#include "services/server/internal/service/generation/tasks/asset_rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::tasks {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An omitted asset name is derived from the slot, so Slot(2) stores asset id "a2" under task t1
// and the rows of a case stay distinct without being named.
repo::GenerationTaskAssetModel Slot(int64_t slot, std::string asset = "") {
  repo::GenerationTaskAssetModel row;
  row.task_id = "t1";
  row.slot_index = slot;
  row.asset_id = asset.empty() ? "a" + std::to_string(slot) : asset;
  return row;
}

// Keeps the order of the vector, so comparing its result checks how the assets are ordered as well
// as which slots are there.
std::vector<int64_t> Slots(const std::vector<GenerationAsset>& assets) {
  std::vector<int64_t> out;
  for (const GenerationAsset& a : assets) out.push_back(a.slot_index);
  return out;
}

TEST(TaskRowsTest, ReferencesKeepURLsFirstAndReadBackAsTwoLists) {
  GenerationTaskRecord task;
  task.id = "t1";
  // The blank URL is dropped before indexes are given out, so "x" lands on index 1 and not 2, and
  // " a " is stored trimmed.
  task.reference_urls = {" a ", ""};
  task.reference_asset_ids = {"x"};
  auto rows = GenerationTaskReferenceModelsFromRecord(task);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ref_index, 0);
  EXPECT_EQ(rows[0].url, "a");
  EXPECT_EQ(rows[0].asset_id, std::nullopt);
  EXPECT_EQ(rows[1].ref_index, 1);
  EXPECT_EQ(rows[1].asset_id, "x");
  EXPECT_EQ(rows[1].url, std::nullopt);

  std::swap(rows[0], rows[1]);  // stored order does not matter, the index does
  auto [urls, ids] = GenerationTaskReferencesFromModels(rows);
  EXPECT_THAT(urls, ElementsAre("a"));
  EXPECT_THAT(ids, ElementsAre("x"));
}

TEST(TaskRowsTest, AssetRowsUseEffectiveSlotsAndSkipDeletedOnes) {
  GenerationTaskRecord task;
  task.id = "t1";
  task.assets.resize(3);
  task.assets[0].asset_id = "a";
  task.assets[1].asset_id = "b";
  task.assets[2].asset_id = "c";
  // Only "c" is given a slot number of its own, which wins over its position 2; "b" has none, so
  // position 1 becomes its slot.
  task.assets[2].slot_index = 5;
  auto rows = GenerationTaskAssetModelsFromRecord(task);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].slot_index, 0);
  EXPECT_EQ(rows[1].slot_index, 1);
  EXPECT_EQ(rows[2].slot_index, 5);

  // The deleted number is compared with the effective slot: "b" has slot 1 merely through its
  // position, yet it is the row left out.
  task.deleted_asset_slots = {1};
  rows = GenerationTaskAssetModelsFromRecord(task);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].asset_id, "c");

  // A result known only by a library URL of this server takes that URL's asset id; one
  // with neither fails the write.
  task.assets = {GenerationAsset{.url = "/api/v1/media-assets/lib-9/content"},
                 GenerationAsset{.url = "https://example.com/x.png", .slot_index = 1}};
  // Slot 1 must not count as deleted any more, or the asset without an id would be left out before
  // validation could see it.
  task.deleted_asset_slots.clear();
  rows = GenerationTaskAssetModelsFromRecord(task);
  EXPECT_EQ(rows[0].asset_id, "lib-9");
  Error err = ValidateGenerationTaskAssetRows(rows);
  EXPECT_EQ(err.Message(), "generation task asset row for task t1 slot 1 is missing asset_id");
}

TEST(TaskRowsTest, DeletedSlotsAreNormalisedOnWrite) {
  GenerationTaskRecord task;
  task.id = "t1";
  // -1 is dropped, the two 3s become one row and the rest is sorted, which leaves 1 and 3.
  task.deleted_asset_slots = {3, -1, 1, 3};
  auto rows = GenerationTaskDeletedSlotModelsFromRecord(task);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].slot_index, 1);
  EXPECT_EQ(rows[1].slot_index, 3);
}

TEST(TaskRowsTest, AssetsFromRowsReportGapsAndTombstonesAsDeleted) {
  struct Case {
    const char* name;
    std::vector<int64_t> stored, tombstones, want_assets, want_deleted;
  };
  // With slots 2 and 0 stored, the highest is 2, so the missing 1 reads as deleted. With 1 and 2
  // stored and 2 deleted, the asset in slot 2 is hidden and slot 0 is a gap, giving {0, 2}.
  // Without rows there is no highest slot and so no gap.
  const Case cases[] = {
      {"gap", {2, 0}, {}, {0, 2}, {1}},
      {"tombstone over a stored slot", {1, 2}, {2}, {1}, {0, 2}},
      {"none", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<repo::GenerationTaskAssetModel> rows;
    for (int64_t s : c.stored) rows.push_back(Slot(s));
    std::vector<repo::GenerationTaskDeletedSlotModel> tombstones;
    for (int64_t s : c.tombstones) tombstones.push_back({"t1", s, {}, {}});
    auto [assets, deleted] = GenerationAssetsFromTaskAssetModels("t1", rows, tombstones, "");
    EXPECT_EQ(Slots(assets), c.want_assets);
    EXPECT_EQ(deleted, c.want_deleted);
    for (const GenerationAsset& a : assets) EXPECT_EQ(a.task_id, "t1");
  }
}

TEST(TaskRecordTest, RecordFromRowsNeverLeavesListsAbsentAndTrustsTheExecutionColumn) {
  repo::GenerationTaskModel row;
  row.id = "t1";
  row.conversation_id = "  c1 ";
  row.params_json = R"({"size":"1k","_quorvel_plugin_execution":"stale"})";
  row.execution_id = "gpx-1";
  row.created_at = Time::FromUnix(1714550400);
  auto task = GenerationTaskRecordFromModel(row, "");
  PLUVO_ASSERT_OK(task);
  EXPECT_EQ(task->conversation_id, "c1");
  EXPECT_THAT(task->reference_urls, IsEmpty());
  EXPECT_THAT(task->reference_asset_ids, IsEmpty());
  EXPECT_THAT(task->deleted_asset_slots, IsEmpty());
  EXPECT_EQ(task->params.at("_quorvel_plugin_execution").get(), "gpx-1");
  EXPECT_EQ(task->created_at, "2024-05-01T08:00:00Z");

  // An empty column removes the key altogether; the "stale" value still in params_json must not
  // show through.
  row.execution_id.clear();
  task = GenerationTaskRecordFromModel(row, "");
  PLUVO_ASSERT_OK(task);
  EXPECT_FALSE(task->params.contains("_quorvel_plugin_execution"));

  // One text is cut off and the other is valid JSON but not an object. Either bad row fails the
  // whole list call, with the same message prefix.
  for (const char* bad : {"{", "[1]"}) {
    row.params_json = bad;
    auto failed = GenerationTaskRecordsFromModels({row}, "");
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_TRUE(failed.error().Message().starts_with("decoding generation task json: ")) << bad;
  }
}

// Pack releases are kept as the stored value: an entry reads and writes back with every key
// it was stored with, only sorted.
TEST(TaskRecordTest, StoredSourceRefsKeepEveryEntryAsStored) {
  struct Case {
    const char* stored;
    const char* written;  // the task's "sourceRefs" member, empty when left out
  };
  // Keys come out sorted inside an entry while the entries keep their order, and the extra "note"
  // survives. An empty array is still written as an empty member, whereas a stored null leaves the
  // member out.
  const Case cases[] = {
      {R"([{"releaseId":"r1","packageId":"p1"}])",
       R"("sourceRefs":[{"packageId":"p1","releaseId":"r1"}])"},
      {R"([{"packageId":"p1","releaseId":"r1","note":"kept"},{"packageId":"p2"}])",
       R"("sourceRefs":[{"note":"kept","packageId":"p1","releaseId":"r1"},{"packageId":"p2"}])"},
      {"[]", R"("sourceRefs":[])"},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    repo::GenerationTaskModel row;
    row.id = "t1";
    row.source_refs_json = c.stored;
    auto task = GenerationTaskRecordFromModel(row, "");
    PLUVO_ASSERT_OK(task);
    Result<std::string> body = json::MarshalChecked(*task);
    PLUVO_ASSERT_OK(body);
    // Searching for an empty string succeeds at position 0, so a case that expects no member looks
    // for the member's name instead.
    if (*c.written == 0) {
      EXPECT_EQ(body->find("sourceRefs"), std::string::npos) << *body;
    } else {
      EXPECT_NE(body->find(c.written), std::string::npos) << *body;
    }
  }
}

TEST(TaskRecordTest, ClientViewDropsReservedParamsAndDeletedSlots) {
  GenerationTaskRecord task;
  task.id = "t1";
  task.model = "m1";
  task.params["plain"] = json::Value(nlohmann::ordered_json(1));
  task.params["_quorvel_plugin_execution"] = json::Value(nlohmann::ordered_json("x"));
  task.params["_quorvel_asset_title"] = json::Value(nlohmann::ordered_json(" Title "));
  // The label is trimmed, and the 129-character qualityLabel is dropped by itself without costing
  // the rest of the presentation.
  task.params["_quorvel_presentation"] = json::Value(nlohmann::ordered_json{
      {"model", "m1"}, {"label", " Fast "}, {"qualityLabel", std::string(129, 'q')}});
  task.assets = {GenerationAsset{.slot_index = 0}, GenerationAsset{.slot_index = 1},
                 GenerationAsset{.slot_index = 2}};
  task.deleted_asset_slots = {1};
  GenerationTaskRecord view = ForClient(task);
  EXPECT_EQ(view.asset_title, "Title");
  // Of the four parameters, the execution id is removed and the title moves to asset_title, which
  // leaves "plain" and the presentation.
  EXPECT_EQ(view.params.size(), 2u);
  EXPECT_TRUE(view.params.contains("plain"));
  EXPECT_EQ(view.params.at("_quorvel_presentation").get(),
            (nlohmann::ordered_json{{"model", "m1"}, {"label", "Fast"}}));
  // The remaining assets keep their numbers, so the client sees a hole at slot 1 rather than slots
  // 0 and 1.
  EXPECT_EQ(Slots(view.assets), (std::vector<int64_t>{0, 2}));

  struct Presentation {
    const char* name;
    nlohmann::ordered_json value;
  };
  // Here the presentation goes as a whole: it names a model other than the task's "m1", or its
  // label is too long at 1025 characters, or blank after trimming.
  const Presentation dropped[] = {
      {"other model", {{"model", "m2"}, {"label", "x"}}},
      {"long label", {{"model", "m1"}, {"label", std::string(1025, 'l')}}},
      {"blank label", {{"model", "m1"}, {"label", "  "}}},
  };
  for (const Presentation& p : dropped) {
    SCOPED_TRACE(p.name);
    task.params["_quorvel_presentation"] = json::Value(p.value);
    EXPECT_FALSE(ForClient(task).params.contains("_quorvel_presentation"));
  }

  // Without deleted slots, stored slot numbers give way to positions.
  task.assets = {GenerationAsset{.slot_index = 5}, GenerationAsset{.slot_index = 7}};
  // -1 is not a slot, so this list counts as having no deleted slots, and 5 and 7 become 0 and 1.
  task.deleted_asset_slots = {-1};
  EXPECT_EQ(Slots(ForClient(task).assets), (std::vector<int64_t>{0, 1}));
}

TEST(TaskStatusTest, SetsAreTrimmedAndLowerCased) {
  struct Case {
    const char* status;
    bool active, completed, failed, cancelled, terminal;
  };
  // The groups overlap: a cancelled task, in either spelling, also counts as failed, while "error"
  // is terminal without being failed. Empty and unknown statuses belong to none.
  const Case cases[] = {
      {" Queued ", true, false, false, false, false},
      {"PROCESSING", true, false, false, false, false},
      {"succeeded", false, true, false, false, true},
      {"error", false, false, false, false, true},
      {"canceled", false, false, true, true, true},
      {"cancelled", false, false, true, true, true},
      {"failed", false, false, true, false, true},
      {"", false, false, false, false, false},
      {"paused", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(IsActiveGenerationStatus(c.status), c.active);
    EXPECT_EQ(IsCompletedGenerationTaskStatus(c.status), c.completed);
    EXPECT_EQ(IsFailedGenerationTaskStatus(c.status), c.failed);
    EXPECT_EQ(IsCancelledGenerationTaskStatus(c.status), c.cancelled);
    EXPECT_EQ(IsTerminalGenerationTaskStatus(c.status), c.terminal);
  }
}

TEST(TaskStatusTest, DurationEndsAtTheLastUpdateOfATerminalTask) {
  // This is 1500 ms after the created_at set below.
  const Time now = Time::FromUnixMilli(1714550401500);
  GenerationTaskRecord task{.status = "running"};
  task.created_at = "2024-05-01T08:00:00Z";
  // A running task is measured up to now, so this update at 200 ms has no effect until the status
  // turns terminal.
  task.updated_at = "2024-05-01T08:00:00.2Z";
  EXPECT_EQ(GenerationTaskDurationMS(task, now), 1500);
  task.status = "completed";
  EXPECT_EQ(GenerationTaskDurationMS(task, now), 200);
  // An update an hour before creation would give a negative duration; the result is held at 0.
  task.updated_at = "2024-05-01T07:00:00Z";
  EXPECT_EQ(GenerationTaskDurationMS(task, now), 0);
  // A creation time that cannot be parsed also gives 0 instead of an error.
  task.created_at = "yesterday";
  EXPECT_EQ(GenerationTaskDurationMS(task, now), 0);
}

}  // namespace
}  // namespace pluvo::service::generation::tasks
