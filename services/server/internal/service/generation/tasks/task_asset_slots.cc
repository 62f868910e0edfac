// Changing or deleting one asset slot of a task. Slots keep their numbers: a deleted slot
// becomes a tombstone, so the numbers clients, selections and catalog links hold stay valid.
// Both run under the task's catalog gates, outside the write path: no listener runs and
// no default selection is applied.
#include "packages/base/strings.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/tasks/asset_rows.h"
#include "services/server/internal/service/generation/tasks/selection_rules.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::tasks {
namespace {

using Found = std::pair<GenerationTaskRecord, bool>;

// Lets the gates go on every way out.
struct GateHold {
  // May be empty, in which case the destructor does nothing.
  Service::Unlock unlock;
  ~GateHold() {
    if (unlock) unlock();
  }
};

// Works on the tombstones alone: a slot number that never held an asset is not deleted until
// someone deletes it.
bool SlotDeleted(const GenerationTaskRecord& task, int64_t slot) {
  return GenerationDeletedAssetSlotSet(task.deleted_asset_slots).contains(slot);
}

}  // namespace

// A false flag means there was nothing to change: an unknown task, or a slot that is negative,
// missing or deleted. The gates are already released when UpdateAssetRecord returns, so the
// attempt summary is read outside them.
Result<Found> Service::UpdateAsset(std::string_view task_id, int64_t slot,
                                   std::optional<bool> selected, std::optional<std::string> title,
                                   std::string_view resource_type) const {
  if (init_err_) return init_err_;
  if (slot < 0) return Found{};
  PLUVO_ASSIGN_OR_RETURN(
      Found found, UpdateAssetRecord(task_id, slot, selected, std::move(title), resource_type));
  if (!found.second) return found;
  // The change is stored by now. An error from here on means that only the summary failed, not
  // that the update was undone.
  if (Error err = AttachAttemptSummary(&found.first)) return err;
  return found;
}

// Unlike an update, this also finds a slot that is already deleted, so repeating a delete
// succeeds.
Result<Found> Service::DeleteAsset(std::string_view task_id, int64_t slot) const {
  if (init_err_) return init_err_;
  if (slot < 0) return Found{};
  PLUVO_ASSIGN_OR_RETURN(Found found, DeleteAssetRecord(task_id, slot));
  if (!found.second) return found;
  if (Error err = AttachAttemptSummary(&found.first)) return err;
  return found;
}

// Loads the task, changes the one asset in memory and then writes it by one of two ways, through
// the catalog or through the plain rows. An empty selected or title leaves that field as stored.
Result<Found> Service::UpdateAssetRecord(std::string_view task_id, int64_t slot,
                                         std::optional<bool> selected,
                                         std::optional<std::string> title,
                                         std::string_view resource_type) const {
  const std::string id = strings::TrimSpaceCopy(task_id);
  PLUVO_ASSIGN_OR_RETURN(Unlock unlock, LockTaskCatalogMutation(id));
  // Takes over the unlock before the first read, so every early return below, those inside the
  // macros included, opens the gates again.
  GateHold hold{std::move(unlock)};
  const Context ctx = Context::Background();
  Result<repository::generationstore::GenerationTaskModel> row = repo_->GetGenerationTask(ctx, id);
  if (!row.ok()) {
    // A missing row is an answer, not a failure. Other errors are passed on.
    if (repository::IsRecordNotFound(row.error())) return Found{};
    return row.error();
  }
  PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord task,
                         GenerationTaskRecordFromModel(*row, workspace_dir()));
  // A slot number is not an index into assets. With slots 0 to 3 and slot 1 deleted, the list
  // holds 0, 2 and 3, so slot 3 sits at position 2.
  const int position = GenerationAssetPositionAtSlot(task, slot);
  if (position < 0 || SlotDeleted(task, slot)) return Found{};
  GenerationAsset& asset = task.assets[position];
  if (selected) asset.selected = *selected;
  // A given title is kept even when blank: that is how a client clears one.
  if (title) asset.title = strings::TrimSpaceCopy(*title);
  // An unknown type such as "villain" comes back empty, and the task keeps the one it has.
  if (std::string type = SelectedResourceType(resource_type); !type.empty()) {
    task.resource_type = std::move(type);
  }
  task.updated_at = domain::StringFromTime(Time::Now());

  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                         CatalogForProject(task.project_id));
  // A project with a catalog is written through it and returns here. The row writes below serve
  // only projects without one.
  if (catalog) {
    PLUVO_TRY(UpdateCatalogTaskAsset(ctx, slot, task));
    return Found{std::move(task), true};
  }
  PLUVO_ASSIGN_OR_RETURN(bool changed, repo_->UpdateGenerationTaskAssets(
                                           ctx, task.id, task.resource_type, task.updated_at));
  // No row was updated, so the function stops before writing asset or selection rows for it.
  if (!changed) return Found{};
  PLUVO_TRY(SyncNormalizedTaskAssetRowsLocked(ctx, task));
  PLUVO_TRY(SyncProjectSelectedAssetRowForTaskAssetLocked(ctx, slot, task));
  return Found{std::move(task), true};
}

// Makes the project's selection follow the asset's selected flag: an unselected asset loses its
// row, a selected one gets it.
Error Service::SyncProjectSelectedAssetRowForTaskAssetLocked(
    const Context& ctx, int64_t slot, const GenerationTaskRecord& task) const {
  auto [row, found] = ProjectSelectedAssetModelFromTaskAsset(slot, false, task);
  if (!found) return Error();
  // UpdateAssetRecord has already found this slot, so the position is not negative. A new caller
  // has to check that first.
  const GenerationAsset& asset = task.assets[GenerationAssetPositionAtSlot(task, slot)];
  if (!asset.selected) return DeleteSelectedCatalogRow(ctx, row.id).error();
  const std::string kind = strings::TrimSpaceCopy(asset.kind);
  // Images accumulate beside the resource's others; audio and video keep one selection.
  if (kind == "image") return WriteSelectedCatalogRow(ctx, true, row);
  return ReplaceTaskDerivedResourceSelectionLocked(ctx, kind, row);
}

// Puts row in the place of the selections its resource has for this media kind. Selecting v1 and
// then v2 for the same resource leaves only v2.
Error Service::ReplaceTaskDerivedResourceSelectionLocked(const Context& ctx,
                                                         std::string_view media_kind,
                                                         const SelectedRow& row) const {
  if (UsesCatalog(ctx, row.project_id)) {
    return WriteCatalogSelectionBatch(ctx, true, true, media_kind, row);
  }
  // A failed clear returns before the write, so the new selection is not added beside an old one.
  PLUVO_TRY(ClearProjectSelectedAssetRowsForResourceKindLocked(ctx, media_kind, row));
  return WriteSelectedCatalogRow(ctx, true, row);
}

// The order is the selection first, then the catalog, then the slot itself. An error on the way
// leaves the slot undeleted, and the same call can be repeated.
Result<Found> Service::DeleteAssetRecord(std::string_view task_id, int64_t slot) const {
  const std::string id = strings::TrimSpaceCopy(task_id);
  PLUVO_ASSIGN_OR_RETURN(Unlock unlock, LockTaskCatalogMutation(id));
  GateHold hold{std::move(unlock)};
  const Context ctx = Context::Background();
  Result<repository::generationstore::GenerationTaskModel> row = repo_->GetGenerationTask(ctx, id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return Found{};
    return row.error();
  }
  PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord task,
                         GenerationTaskRecordFromModel(*row, workspace_dir()));
  // Checked before the tombstones, so an active task is refused even for a slot that is already
  // deleted.
  if (!IsTerminalGenerationTaskStatus(task.status)) return ErrTaskStillActive();
  // Returns the task as it is, without a new updated_at or another write.
  if (SlotDeleted(task, slot)) return Found{std::move(task), true};
  // The selection row is worked out from the slot's asset, so this has to run while the record
  // still has it.
  PLUVO_TRY(DeleteProjectSelectedAssetRowForTaskAssetLocked(ctx, slot, task));
  task.updated_at = domain::StringFromTime(Time::Now());

  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                         CatalogForProject(task.project_id));
  if (catalog) {
    // The stored task doesn't have the tombstone yet, so the catalog is synced from a copy that
    // does: with slot 1 deleted and 7 requested, the copy lists 1 and 7.
    GenerationTaskRecord without = task;
    without.deleted_asset_slots.push_back(slot);
    without.deleted_asset_slots = NormalizeGenerationDeletedAssetSlots(without.deleted_asset_slots);
    PLUVO_TRY(SyncCatalogOutputs(*catalog, without));
  }
  // Nothing here asks whether the slot holds an asset. Slot 7 of a four-image task is recorded as
  // deleted too.
  PLUVO_ASSIGN_OR_RETURN(bool deleted, repo_->DeleteGenerationTaskAssetSlot(ctx, task.id, slot));
  if (!deleted) return Found{};
  // The task's own resource type: deleting a slot never changes it.
  PLUVO_ASSIGN_OR_RETURN(bool changed, repo_->UpdateGenerationTaskAssets(
                                           ctx, task.id, task.resource_type, task.updated_at));
  if (!changed) return Found{};
  // The record in memory still shows the slot as present, so the result is read again from the
  // database.
  PLUVO_ASSIGN_OR_RETURN(auto stored, repo_->GetGenerationTask(ctx, task.id));
  PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord record,
                         GenerationTaskRecordFromModel(stored, workspace_dir()));
  return Found{std::move(record), true};
}

Error Service::DeleteProjectSelectedAssetRowForTaskAssetLocked(
    const Context& ctx, int64_t slot, const GenerationTaskRecord& task) const {
  auto [row, found] = ProjectSelectedAssetModelFromTaskAsset(slot, true, task);
  // A slot that yields no selection row has nothing to remove, and the delete goes on.
  if (!found) return Error();
  PLUVO_TRY(DeleteSelectedCatalogRow(ctx, row.id).error());
  // Also a row of this slot stored under an older id.
  return DeleteSelectedCatalogSlot(ctx, row.project_id, row.resource_type, task.id, slot).error();
}

}  // namespace pluvo::service::generation::tasks
