// A task record's reference inputs, asset slots and deleted slots as the rows of the
// task's three child tables, and back. Slot numbers are never renumbered: a slot missing
// below the highest stored one reads back as deleted.
//
//   auto refs = GenerationTaskReferenceModelsFromRecord(task);   // URLs take the low indexes
//   PLUVO_TRY(ValidateGenerationTaskAssetRows(GenerationTaskAssetModelsFromRecord(task)));
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/error.h"
#include "services/server/internal/repository/generationstore/models.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::tasks {

namespace repo = repository::generationstore;

// The values that are 0 or more.
[[nodiscard]] std::set<int64_t> GenerationDeletedAssetSlotSet(const std::vector<int64_t>& slots);
// Sorted ascending, negative values and repeats dropped; never absent.
[[nodiscard]] std::vector<int64_t> NormalizeGenerationDeletedAssetSlots(
    const std::vector<int64_t>& slots);
// The asset's slot index, except that a slot below 1 at a position above 0 takes the
// position (assets written before slots were numbered).
[[nodiscard]] int64_t AssetSlotIndex(const GenerationAsset& asset, size_t position);

[[nodiscard]] std::vector<repo::GenerationTaskReferenceModel>
GenerationTaskReferenceModelsFromRecord(const GenerationTaskRecord& task);
// (reference URLs, reference asset ids), both always present.
[[nodiscard]] std::pair<std::vector<std::string>, std::vector<std::string>>
GenerationTaskReferencesFromModels(std::vector<repo::GenerationTaskReferenceModel> rows);

[[nodiscard]] std::vector<repo::GenerationTaskAssetModel> GenerationTaskAssetModelsFromRecord(
    const GenerationTaskRecord& task);
// The first row without an asset id fails the whole write.
[[nodiscard]] Error ValidateGenerationTaskAssetRows(
    const std::vector<repo::GenerationTaskAssetModel>& rows);
[[nodiscard]] std::vector<repo::GenerationTaskDeletedSlotModel>
GenerationTaskDeletedSlotModelsFromRecord(const GenerationTaskRecord& task);
[[nodiscard]] std::vector<int64_t> GenerationDeletedAssetSlotsFromModels(
    const std::vector<repo::GenerationTaskDeletedSlotModel>& rows);
// The assets in slot order and the deleted slots, gaps in the stored slots included; the
// download paths are those of the served workspace_dir (GenerationAssetDownloadPath).
[[nodiscard]] std::pair<std::vector<GenerationAsset>, std::vector<int64_t>>
GenerationAssetsFromTaskAssetModels(
    std::string_view task_id, std::vector<repo::GenerationTaskAssetModel> rows,
    const std::vector<repo::GenerationTaskDeletedSlotModel>& deleted,
    std::string_view workspace_dir);

}  // namespace pluvo::service::generation::tasks
