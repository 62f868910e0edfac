// Project selections the store changes itself: displacing the other selections of a
// resource and media kind, the selected flag of a task slot, and the default selection of
// a completed task.
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/tasks/asset_rows.h"
#include "services/server/internal/service/generation/tasks/selection_rules.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_record.h"

namespace pluvo::service::generation::tasks {

// Deletes each stored selection the candidate displaces and then clears the selected flag on the
// task slot it came from, so that row and flag agree. The first failure returns at once and leaves
// the remaining rows unvisited.
Error Service::ClearProjectSelectedAssetRowsForResourceKindLocked(
    const Context& ctx, std::string_view media_kind, const SelectedRow& candidate) const {
  const std::string kind = strings::TrimSpaceCopy(media_kind);
  // Stricter than SameProjectSelectedResourceKind, which treats two blank resource ids as equal.
  // Without this guard a candidate with no resource id would clear every unattached selection of
  // its type and kind.
  if (!repo_ || domain::CleanProjectID(candidate.project_id).empty() ||
      strings::TrimSpace(candidate.resource_type).empty() ||
      strings::TrimSpace(candidate.resource_id.value_or("")).empty() ||
      (kind != "audio" && kind != "image" && kind != "video")) {
    return Error();
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<SelectedRow> stored,
                         repo_->ListProjectSelectedAssets(ctx, candidate.project_id));
  const std::string candidate_id = strings::TrimSpaceCopy(candidate.id);
  for (const SelectedRow& row : stored) {
    // Skipping the candidate's own id keeps a repeated selection from deleting itself.
    if (strings::TrimSpaceCopy(row.id) == candidate_id ||
        !SameProjectSelectedResourceKind(kind, row, candidate)) {
      continue;
    }
    PLUVO_TRY(DeleteSelectedCatalogRow(ctx, row.id).error());
    const std::string source = strings::TrimSpaceCopy(row.source_task_id.value_or(""));
    if (!source.empty() && row.source_slot_index >= 0) {
      // The empty title and resource type mean "leave as they are"; only the flag and the update
      // time change.
      PLUVO_TRY(SetTaskAssetSelectedLocked(ctx, source, row.source_slot_index, false, "", ""));
    }
  }
  return Error();
}

Error Service::SetTaskAssetSelectedLocked(const Context& ctx, std::string_view task_id,
                                          int64_t slot, bool selected, std::string_view title,
                                          std::string_view resource_type) const {
  if (slot < 0 || !repo_) return Error();
  Result<repository::generationstore::GenerationTaskModel> row =
      repo_->GetGenerationTask(ctx, task_id);
  // A task that no longer exists has no flag to change, so this counts as success and lets the
  // clearing loop go on to the next row.
  if (!row.ok()) return repository::IsRecordNotFound(row.error()) ? Error() : row.error();
  PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord task,
                         GenerationTaskRecordFromModel(*row, workspace_dir()));
  const int position = GenerationAssetPositionAtSlot(task, slot);
  // A slot that is unknown or deleted is left alone and also reported as success.
  if (position < 0 || GenerationDeletedAssetSlotSet(task.deleted_asset_slots).contains(slot)) {
    return Error();
  }
  GenerationAsset& asset = task.assets[position];
  asset.selected = selected;
  if (std::string t = strings::TrimSpaceCopy(title); !t.empty()) asset.title = std::move(t);
  if (std::string type = SelectedResourceType(resource_type); !type.empty()) {
    task.resource_type = std::move(type);
  }
  // Set once, so the task update and the asset rows synced after it carry the same time.
  task.updated_at = domain::StringFromTime(Time::Now());
  PLUVO_ASSIGN_OR_RETURN(bool changed,
                         repo_->UpdateGenerationTaskAssets(
                             ctx, task.id, SelectedResourceType(resource_type), task.updated_at));
  if (!changed) return Error();
  return SyncNormalizedTaskAssetRowsLocked(ctx, task);
}

// Marks the asset in the caller's record only and does not store that record, while displaced
// selections are removed from the repository straight away.
Error Service::ApplyDefaultSelectedAssetLocked(const Context& ctx,
                                               GenerationTaskRecord* task) const {
  if (!repo_ || task == nullptr || !ShouldDefaultSelectGenerationAsset(*task)) return Error();
  const int position = FirstDefaultSelectableGenerationAssetIndex(*task);
  if (position < 0) return Error();
  const std::string kind = strings::TrimSpaceCopy(task->kind);
  // For a project that uses the catalog nothing is cleared here and only the flag below is set.
  if (!UsesCatalog(ctx, task->project_id) && kind != "image") {
    // Audio and video keep one selection per resource; images accumulate.
    SelectedRow candidate;
    // The candidate has no id, so no stored row is spared as being the candidate itself. Its
    // document narrows the match to rows of the same document or of none.
    candidate.project_id = domain::CleanProjectID(task->project_id);
    candidate.resource_type = SelectedResourceType(task->resource_type);
    candidate.resource_id = strings::TrimSpaceCopy(task->section_id);
    candidate.source_document_id = strings::TrimSpaceCopy(task->document_id);
    PLUVO_TRY(ClearProjectSelectedAssetRowsForResourceKindLocked(ctx, kind, candidate));
  }
  // Comes after the clearing, so a failure there leaves the task record unchanged.
  task->assets[position].selected = true;
  return Error();
}

}  // namespace pluvo::service::generation::tasks
