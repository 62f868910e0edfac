// Removing a project selection, by its id or by the request that would have made it. The
// row goes (a project catalog marks its link removed instead) and, outside a catalog, the
// source slot loses its selected flag. Removing what is not there is false, not an error.
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/tasks/asset_rows.h"
#include "services/server/internal/service/generation/tasks/selection_rules.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_record.h"

namespace pluvo::service::generation::tasks {
namespace {

// Calls the unlock callback when the scope ends, so the early returns below, including those
// inside the PLUVO macros, give the gate up as well. Keep one hold per acquired gate, since a hold
// unlocks on destruction.
struct GateHold {
  Service::Unlock unlock;
  ~GateHold() {
    if (unlock) unlock();
  }
};

}  // namespace

// Three situations give false: no row has this id, the row belongs to a project other than the one
// named, or the delete itself reports that nothing was removed.
Result<bool> Service::DeleteSelectedAsset(std::string_view project_id,
                                          std::string_view selection_id) const {
  if (init_err_) return init_err_;
  const Context ctx = Context::Background();
  const std::string id = strings::TrimSpaceCopy(selection_id);
  // Hands the locking call the project that the stored row names, which may differ from the
  // caller's project_id. A row that is not found yields an empty string instead of an error, so
  // the read under the gate below can turn it into false.
  auto scope_reader = [this, id]() -> Result<std::string> {
    Result<SelectedRow> row = repo_->GetProjectSelectedAsset(Context::Background(), id);
    if (!row.ok()) {
      if (repository::IsRecordNotFound(row.error())) return std::string();
      return row.error();
    }
    return domain::CleanProjectID(row->project_id);
  };
  PLUVO_ASSIGN_OR_RETURN(
      Unlock unlock, LockCatalogRecordContext(ctx, project_id, "selection:" + id, scope_reader));
  GateHold hold{std::move(unlock)};
  // Read again now that the gate is held: the row the reader saw could have changed or gone before
  // the lock was acquired.
  Result<SelectedRow> row = repo_->GetProjectSelectedAsset(ctx, id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return false;
    return row.error();
  }
  const std::string wanted = domain::CleanProjectID(project_id);
  const std::string project = domain::CleanProjectID(row->project_id);
  // A blank project_id skips the ownership check. Otherwise both sides are compared in cleaned
  // form: " p1 " matches a row of p1, while p2 gets false and the row stays.
  if (!wanted.empty() && wanted != project) return false;
  PLUVO_ASSIGN_OR_RETURN(bool removed, DeleteSelectedCatalogRow(ctx, id));
  if (!removed) return false;
  const std::string task = strings::TrimSpaceCopy(row->source_task_id.value_or(""));
  // Slot 0 is a real slot, hence >= 0. A row from task t1, slot 0 has its flag cleared; a direct
  // selection has no task and slot -1, so there is no flag to touch.
  if (!UsesCatalog(ctx, project) && !task.empty() && row->source_slot_index >= 0) {
    PLUVO_TRY(SetTaskAssetSelectedLocked(ctx, task, row->source_slot_index, false, "", ""));
  }
  return true;
}

// Rebuilds the row that the request describes, derives its id and deletes by that id, falling back
// to a lookup by task slot.
Result<bool> Service::DeleteSelectedAssetByRequest(
    std::string_view project_id, const UpdateSelectedGenerationAssetRequest& request) const {
  if (init_err_) return init_err_;
  const Context ctx = Context::Background();
  PLUVO_ASSIGN_OR_RETURN(
      Unlock unlock, LockRequestedCatalogMutationContext(ctx, project_id, request.source_task_id,
                                                         request.task_id));
  GateHold hold{std::move(unlock)};
  SelectedRow row = ProjectSelectedAssetModelFromRequest(project_id, request);
  // Same precedence as ProjectSelectedAssetModelFromRequest, so task and slot agree with the row.
  // With a blank source_task_id, task_id " t1 " gives "t1"; with no source_asset_index,
  // asset_index 2 gives slot 2; with neither index the slot is -1.
  std::string task = strings::TrimSpaceCopy(request.source_task_id);
  if (task.empty()) task = strings::TrimSpaceCopy(request.task_id);
  const int64_t slot = request.source_asset_index.value_or(request.asset_index.value_or(-1));
  const bool names_slot = !task.empty() && slot >= 0;
  // Has to run before the id is computed from the row, because it fills in details the request
  // left out, such as the asset id and the title.
  if (names_slot) PLUVO_TRY(HydrateProjectSelectedAssetModelFromTaskLocked(ctx, &row, task, slot));
  row.id = ProjectSelectedAssetID(row);
  PLUVO_ASSIGN_OR_RETURN(bool removed, DeleteSelectedCatalogRow(ctx, row.id));
  if (!removed) {
    // A row of this slot stored under another title or an older id.
    PLUVO_ASSIGN_OR_RETURN(
        removed, DeleteSelectedCatalogSlot(ctx, row.project_id, row.resource_type, task, slot));
    if (!removed) return false;
  }
  if (!UsesCatalog(ctx, row.project_id) && names_slot) {
    PLUVO_TRY(SetTaskAssetSelectedLocked(ctx, task, slot, false, "", ""));
  }
  return true;
}

// Completes a row from its source task. Project, source type, asset id and title are filled in
// where absent, while task id, slot and section version are overwritten. A null row, blank task
// id, negative slot, unknown task or deleted slot leaves the row as it was and still counts as
// success.
Error Service::HydrateProjectSelectedAssetModelFromTaskLocked(const Context& ctx, SelectedRow* row,
                                                              std::string_view task_id,
                                                              int64_t slot) const {
  const std::string id = strings::TrimSpaceCopy(task_id);
  if (row == nullptr || id.empty() || slot < 0) return Error();
  Result<repository::generationstore::GenerationTaskModel> stored =
      repo_->GetGenerationTask(ctx, id);
  if (!stored.ok()) return repository::IsRecordNotFound(stored.error()) ? Error() : stored.error();
  PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord task,
                         GenerationTaskRecordFromModel(*stored, workspace_dir()));
  // A slot number is not an index into task.assets; it has to be translated to a position first,
  // and a negative position means the slot has no asset.
  const int position = GenerationAssetPositionAtSlot(task, slot);
  if (position < 0 || GenerationDeletedAssetSlotSet(task.deleted_asset_slots).contains(slot)) {
    return Error();
  }
  const GenerationAsset& asset = task.assets[position];
  if (row->project_id.empty()) row->project_id = domain::CleanProjectID(task.project_id);
  row->source_task_id = strings::TrimSpaceCopy(task.id);
  row->source_slot_index = slot;
  if (std::string version = strings::TrimSpaceCopy(task.source_section_version_id);
      !version.empty()) {
    row->source_section_version_id = std::move(version);
  } else {
    row->source_section_version_id.reset();
  }
  if (!row->source_type) row->source_type = "generated";
  if (row->asset_id.empty()) row->asset_id = TaskAssetID(asset);
  if (!row->resource_title) {
    if (std::string title = strings::TrimSpaceCopy(asset.title); !title.empty()) {
      row->resource_title = std::move(title);
    }
  }
  return Error();
}

}  // namespace pluvo::service::generation::tasks
