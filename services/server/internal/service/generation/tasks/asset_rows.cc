/*
 * Converts the reference, asset and deleted-slot lists of a task record into table rows and back,
 * without keeping state between calls. Slot numbers tie the asset and deleted rows together: a
 * removed slot gets no asset row, and its number is written as a deleted row instead. Reading
 * needs both kinds of row, because gaps between the asset rows are joined with the stored
 * deletions. Building asset rows does not check them; the validation is a separate call.
 */
#include "services/server/internal/service/generation/tasks/asset_rows.h"

#include <algorithm>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"
#include "services/server/internal/service/generation/tasks/selection_rules.h"

namespace pluvo::service::generation::tasks {

// Negative slots and repeats are dropped, and the ordered set sorts the rest: 3, -1, 0, 3 becomes
// 0, 3.
std::set<int64_t> GenerationDeletedAssetSlotSet(const std::vector<int64_t>& slots) {
  std::set<int64_t> out;
  for (int64_t slot : slots) {
    if (slot >= 0) out.insert(slot);
  }
  return out;
}

// Applies the set's rules and returns the slots in ascending order. Both the writing and the
// reading side go through here, so deleted slots have one form in each direction.
std::vector<int64_t> NormalizeGenerationDeletedAssetSlots(const std::vector<int64_t>& slots) {
  const std::set<int64_t> set = GenerationDeletedAssetSlotSet(slots);
  return std::vector<int64_t>(set.begin(), set.end());
}

// Past the first position, a slot below 1 is taken as unset and replaced by the position. Three
// assets that all carry slot 0 get slots 0, 1 and 2, while an asset at position 2 with slot 5
// keeps 5. The first asset keeps its own value.
int64_t AssetSlotIndex(const GenerationAsset& asset, size_t position) {
  if (position > 0 && asset.slot_index < 1) return static_cast<int64_t>(position);
  return asset.slot_index;
}

// Both lists share one numbering, URLs first. Blank entries are skipped without using up an index:
// URLs "a" and " " with asset id "x" give "a" index 0 and "x" index 1.
std::vector<repo::GenerationTaskReferenceModel> GenerationTaskReferenceModelsFromRecord(
    const GenerationTaskRecord& task) {
  std::vector<repo::GenerationTaskReferenceModel> rows;
  const Time created = domain::TimeFromString(task.created_at);
  auto add = [&](const std::vector<std::string>& list, bool is_url) {
    for (const std::string& entry : list) {
      std::string trimmed = strings::TrimSpaceCopy(entry);
      if (trimmed.empty()) continue;
      repo::GenerationTaskReferenceModel row;
      row.task_id = task.id;
      row.ref_index = static_cast<int64_t>(rows.size());
      row.created_at = created;
      (is_url ? row.url : row.asset_id) = std::move(trimmed);
      rows.push_back(std::move(row));
    }
  };
  add(task.reference_urls, true);
  add(task.reference_asset_ids, false);
  return rows;
}

// Takes the rows by value because it sorts them. The order within each list is restored from the
// index, but how URLs and asset ids were interleaved is not returned.
std::pair<std::vector<std::string>, std::vector<std::string>> GenerationTaskReferencesFromModels(
    std::vector<repo::GenerationTaskReferenceModel> rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.ref_index < b.ref_index; });
  std::vector<std::string> urls, asset_ids;
  for (const repo::GenerationTaskReferenceModel& row : rows) {
    if (std::string url = strings::TrimSpaceCopy(row.url.value_or("")); !url.empty()) {
      urls.push_back(std::move(url));
    }
    // Checked independently of the URL, so a row with both fields set adds to both lists, and a
    // row with neither adds nothing.
    if (std::string id = strings::TrimSpaceCopy(row.asset_id.value_or("")); !id.empty()) {
      asset_ids.push_back(std::move(id));
    }
  }
  return {std::move(urls), std::move(asset_ids)};
}

// Rows follow the order of the record's assets and leave out removed slots. Times are parsed once
// from the record, so all rows of a task share them.
std::vector<repo::GenerationTaskAssetModel> GenerationTaskAssetModelsFromRecord(
    const GenerationTaskRecord& task) {
  const std::set<int64_t> deleted = GenerationDeletedAssetSlotSet(task.deleted_asset_slots);
  const Time created = domain::TimeFromString(task.created_at);
  const Time updated = domain::TimeFromString(task.updated_at);
  std::vector<repo::GenerationTaskAssetModel> rows;
  for (size_t p = 0; p < task.assets.size(); ++p) {
    const GenerationAsset& asset = task.assets[p];
    // Uses the position in the full list, not the number of rows so far, so a removed asset does
    // not shift later ones: three assets with slot 0 and slot 1 deleted give rows 0 and 2.
    const int64_t slot = AssetSlotIndex(asset, p);
    if (deleted.contains(slot)) continue;
    repo::GenerationTaskAssetModel row;
    row.task_id = task.id;
    row.slot_index = slot;
    row.asset_id = strings::TrimSpaceCopy(asset.asset_id);
    // Falls back to an id taken from the asset's URL. The row is added even if the id is still
    // empty, which the validation below reports.
    if (row.asset_id.empty()) row.asset_id = inputs::LibraryAssetIDFromURL(asset.url);
    row.selected = asset.selected;
    row.created_at = created;
    row.updated_at = updated;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Stops at the first row whose asset id is blank and names its task and slot. An empty list
// passes.
Error ValidateGenerationTaskAssetRows(const std::vector<repo::GenerationTaskAssetModel>& rows) {
  for (const repo::GenerationTaskAssetModel& row : rows) {
    if (strings::TrimSpace(row.asset_id).empty()) {
      return Errorf("generation task asset row for task %s slot %d is missing asset_id",
                    row.task_id, row.slot_index);
    }
  }
  return Error();
}

// Normalising first means one row per slot, in ascending order, even if the record lists a slot
// twice.
std::vector<repo::GenerationTaskDeletedSlotModel> GenerationTaskDeletedSlotModelsFromRecord(
    const GenerationTaskRecord& task) {
  const Time created = domain::TimeFromString(task.created_at);
  const Time updated = domain::TimeFromString(task.updated_at);
  std::vector<repo::GenerationTaskDeletedSlotModel> rows;
  for (int64_t slot : NormalizeGenerationDeletedAssetSlots(task.deleted_asset_slots)) {
    rows.push_back({task.id, slot, created, updated});
  }
  return rows;
}

std::vector<int64_t> GenerationDeletedAssetSlotsFromModels(
    const std::vector<repo::GenerationTaskDeletedSlotModel>& rows) {
  std::vector<int64_t> slots;
  for (const repo::GenerationTaskDeletedSlotModel& row : rows) slots.push_back(row.slot_index);
  return NormalizeGenerationDeletedAssetSlots(slots);
}

// Rebuilds assets in slot order together with the full list of deleted slots. With asset rows 0
// and 3 and a deleted row 3, slots 1 and 2 are found as gaps, so the result is asset 0 and deleted
// slots 1, 2 and 3. A deletion above the highest asset row leaves no gap and is known only from
// its deleted row.
std::pair<std::vector<GenerationAsset>, std::vector<int64_t>> GenerationAssetsFromTaskAssetModels(
    std::string_view task_id, std::vector<repo::GenerationTaskAssetModel> rows,
    const std::vector<repo::GenerationTaskDeletedSlotModel>& deleted_rows,
    std::string_view workspace_dir) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.slot_index < b.slot_index; });
  std::vector<int64_t> deleted = GenerationDeletedAssetSlotsFromModels(deleted_rows);
  // Holds just the stored deletions. Gaps found in the loop need no entry, since they have no
  // asset row to skip.
  const std::set<int64_t> deleted_set(deleted.begin(), deleted.end());
  std::vector<GenerationAsset> assets;
  int64_t next = 0;
  for (const repo::GenerationTaskAssetModel& row : rows) {
    const int64_t s = row.slot_index;
    // A gap in the stored slots is a slot the user removed.
    for (int64_t gap = next; gap < s; ++gap) deleted.push_back(gap);
    next = s + 1;
    if (deleted_set.contains(s)) continue;
    GenerationAsset asset;
    asset.asset_id = row.asset_id;
    asset.task_id = std::string(task_id);
    asset.slot_index = s;
    asset.selected = row.selected;
    // Without a joined library row the asset is still returned, carrying only its id, task, slot
    // and selected flag.
    if (row.asset) {
      const repo::AssetModel& lib = *row.asset;
      asset.kind = lib.kind;
      asset.title = lib.filename;
      asset.url = lib.url;
      asset.poster_url = lib.poster_url;
      asset.mime_type = lib.mime_type;
      asset.width = lib.width;
      asset.height = lib.height;
      asset.palette_color = lib.palette_color;
      asset.palette_version = lib.palette_version;
      asset.metadata_status = lib.metadata_status;
      asset.download_path = GenerationAssetDownloadPath(lib, workspace_dir);
    }
    assets.push_back(std::move(asset));
  }
  // Normalised again, since a gap may also have a stored deleted row and the gaps were appended
  // after the stored slots.
  return {std::move(assets), NormalizeGenerationDeletedAssetSlots(deleted)};
}

}  // namespace pluvo::service::generation::tasks
