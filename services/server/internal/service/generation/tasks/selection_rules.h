// The rules of a project's selected assets that need no storage: which asset a task slot
// names, the selection row a slot yields and its id, which stored selections a new one of
// the same resource and media kind displaces, whether a completed task selects its first
// asset by default, the client view of a selection and the download path of an asset.
//
//   auto [row, found] = ProjectSelectedAssetModelFromTaskAsset(2, false, task);
//   if (found) row.id;   // "selected-" + 24 hex digits of project, resource, task and slot
//   int index = FirstDefaultSelectableGenerationAssetIndex(task);   // a list position or -1
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/server/internal/repository/generationstore/models.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::tasks {

namespace repo = repository::generationstore;

// The id of a selection: a task-derived one depends on project, resource and task slot, a
// direct one on the asset; label, source type and sort order never enter it.
[[nodiscard]] std::string ProjectSelectedAssetID(const repo::ProjectSelectedAssetModel& row);
// Absent stays absent; a given label is trimmed, and absent when nothing is left.
[[nodiscard]] std::optional<std::string> NormalizedSelectedAssetLabel(
    const std::optional<std::string>& label);
// "generated", "uploaded", "imported", "document" or "edited" trimmed; "" for anything else.
[[nodiscard]] std::string NormalizeProjectSelectedAssetSourceType(std::string_view source_type);
// Fills an absent source type from the row's source task, document or asset.
[[nodiscard]] repo::ProjectSelectedAssetModel NormalizeProjectSelectedAssetModelForUpsert(
    repo::ProjectSelectedAssetModel row);
[[nodiscard]] bool ProjectSelectedAssetModelHasDirectPayload(
    const repo::ProjectSelectedAssetModel& row);
// The task's trimmed document and section when both are given, else two empty texts.
[[nodiscard]] std::pair<std::string, std::string> SelectedAssetResourceFromTask(
    const GenerationTaskRecord& task);

// The trimmed asset id, else the library asset id its URL carries; may be empty.
[[nodiscard]] std::string TaskAssetID(const GenerationAsset& asset);
// The list position of the first asset whose effective slot is slot; -1 when none (or a
// negative slot).
[[nodiscard]] int GenerationAssetPositionAtSlot(const GenerationTaskRecord& task, int64_t slot);

// The selection one slot yields; the slot asset's selected flag is not consulted.
[[nodiscard]] std::pair<repo::ProjectSelectedAssetModel, bool>
ProjectSelectedAssetModelFromTaskAsset(int64_t slot, bool include_deleted,
                                       const GenerationTaskRecord& task);
// The selections of every selected, live media slot, in list order.
[[nodiscard]] std::vector<repo::ProjectSelectedAssetModel> ProjectSelectedAssetModelsFromRecord(
    const GenerationTaskRecord& task);
// Whether existing selects the same resource of the same media kind as candidate.
[[nodiscard]] bool SameProjectSelectedResourceKind(
    std::string_view media_kind, const repo::ProjectSelectedAssetModel& existing,
    const repo::ProjectSelectedAssetModel& candidate);

// A completed media task of a project resource in a document section, not owned by an
// account, not asked to skip, not from the media library.
[[nodiscard]] bool ShouldDefaultSelectGenerationAsset(const GenerationTaskRecord& task);
// The list position of the first live asset of the task's kind with an asset id, or -1.
[[nodiscard]] int FirstDefaultSelectableGenerationAssetIndex(const GenerationTaskRecord& task);

// Where the asset's file is for a download; "" when it has no relative path or project
// directory. A workspace-level asset, and a project known only by its directory relative to
// the workspace, lie in workspace_dir: the served workspace ("" names the default one).
[[nodiscard]] std::string GenerationAssetDownloadPath(const repo::AssetModel& asset,
                                                      std::string_view workspace_dir);
// The download path as GenerationAssetDownloadPath gives it for workspace_dir.
[[nodiscard]] SelectedGenerationAssetRecord SelectedGenerationAssetRecordFromModel(
    const repo::ProjectSelectedAssetModel& row, std::string_view workspace_dir);

}  // namespace pluvo::service::generation::tasks
