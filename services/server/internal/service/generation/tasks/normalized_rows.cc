// Direct writes of a task's child rows and of the selection rows its slots own. Every
// write replaces all rows of a kind; with a project catalog the links stand for the rows.
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/generation/tasks/asset_rows.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::service::generation::tasks {

// Without a repository there is nothing to write and the call succeeds, catalog or not. With a
// catalog the references go there and the reference rows are not touched.
Error Service::SyncNormalizedTaskReferenceRowsLocked(const Context& ctx,
                                                     const GenerationTaskRecord& task) const {
  if (!repo_) return Error();
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                         CatalogForProject(task.project_id));
  if (catalog) return SyncCatalogReferences(*catalog, task);
  return repo_->ReplaceGenerationTaskReferenceRows(ctx, task.id,
                                                   GenerationTaskReferenceModelsFromRecord(task));
}

// Outputs go either to the catalog or to the asset rows, but the deleted slots are written as rows
// in both cases. They come last, so a failure to write the outputs leaves them alone.
Error Service::SyncNormalizedTaskAssetRowsLocked(const Context& ctx,
                                                 const GenerationTaskRecord& task) const {
  if (!repo_) return Error();
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                         CatalogForProject(task.project_id));
  if (catalog) {
    PLUVO_TRY(SyncCatalogOutputs(*catalog, task));
  } else {
    PLUVO_TRY(repo_->ReplaceGenerationTaskAssetRows(ctx, task.id,
                                                    GenerationTaskAssetModelsFromRecord(task)));
  }
  return repo_->ReplaceGenerationTaskDeletedSlotRows(
      ctx, task.id, GenerationTaskDeletedSlotModelsFromRecord(task));
}

// Finds the stored selection for the same project, resource, task and slot and returns its id. An
// empty string means no match, and also a row too incomplete to look up: no task, a negative slot,
// or a blank project or type.
Result<std::string> Service::ActiveProjectSelectedAssetIDForTaskSlotLocked(
    const Context& ctx, const SelectedRow& row) const {
  auto trim = [](const std::optional<std::string>& t) {
    return strings::TrimSpaceCopy(t.value_or(""));
  };
  const std::string task = trim(row.source_task_id);
  const std::string type = strings::TrimSpaceCopy(row.resource_type);
  if (!repo_ || task.empty() || row.source_slot_index < 0 ||
      domain::CleanProjectID(row.project_id).empty() || type.empty()) {
    return std::string();
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<SelectedRow> stored,
                         repo_->ListProjectSelectedAssets(ctx, row.project_id));
  const std::string resource = trim(row.resource_id);
  // Text is compared trimmed on both sides and a null counts as blank, so a stored " r1 " matches
  // "r1" and a null resource id matches an empty one. The first match wins.
  for (const SelectedRow& s : stored) {
    if (strings::TrimSpace(s.resource_type) == type && trim(s.resource_id) == resource &&
        trim(s.source_task_id) == task && s.source_slot_index == row.source_slot_index) {
      return s.id;
    }
  }
  return std::string();
}

Error Service::UpsertProjectSelectedAssetRowsLocked(const Context& ctx,
                                                    const std::vector<SelectedRow>& rows) const {
  // Each row is a copy because its id may change: a slot that already has a selection is written
  // under the stored id, and the caller's id serves only for a new one. The first error ends the
  // loop, with earlier rows already handed on for writing.
  for (SelectedRow row : rows) {
    PLUVO_ASSIGN_OR_RETURN(std::string stored,
                           ActiveProjectSelectedAssetIDForTaskSlotLocked(ctx, row));
    if (!stored.empty()) row.id = std::move(stored);
    PLUVO_TRY(WriteSelectedCatalogRow(ctx, /*keep_label=*/true, row));
  }
  return Error();
}

}  // namespace pluvo::service::generation::tasks
