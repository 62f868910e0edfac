// Selections of projects with an asset catalog: a selection is a "selected-resource" link
// and the slot it came from carries the selected flag on its output link. Without a
// catalog the selected-asset rows are written and deleted directly. The callers hold the
// project's scope gate.
#include <map>

#include "packages/base/strings.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/tasks/selection_rules.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::service::generation::tasks {
namespace {

using domain::CatalogLink;

// Turns a change of selection into a set of links that belong together: the selection's own link
// and the output links of the slot it came from. DurableSelectedLink builds the first kind from a
// stored row and what the catalog already knows. The batch write and the task asset update replay
// the project's journal, commit their links as one new mutation, and replay again so that it
// reaches the catalog. The deletions write to the catalog directly under a fresh operation id.
// Projects without a catalog fall back to the row operations of the repository where a fallback
// exists.
std::string Trim(const std::optional<std::string>& text) {
  return strings::TrimSpaceCopy(text.value_or(""));
}

// Collected links by id, the last of each id kept, handed out in ascending id order.
class SelectionLinks {
 public:
  explicit SelectionLinks(domain::CatalogScope scope) : scope_(std::move(scope)) {}
  // The id is derived from kind, owner and slot, so adding a link for the same owner and slot
  // replaces the earlier one. Callers rely on this by adding cleared links first and selected ones
  // after them.
  void Add(CatalogLink link) {
    link.scope = scope_;
    link.id =
        domain::CatalogUseID(scope_.kind, scope_.id, link.kind, link.owner_id, link.slot_index);
    links_[link.id] = std::move(link);
  }
  void Add(std::vector<CatalogLink> links) {
    for (CatalogLink& link : links) Add(std::move(link));
  }
  // Moves the links out, so it can only be called on an object that is being given up.
  std::vector<CatalogLink> Sorted() && {
    std::vector<CatalogLink> out;
    for (auto& [id, link] : links_) out.push_back(std::move(link));
    return out;
  }

 private:
  domain::CatalogScope scope_;
  std::map<std::string, CatalogLink> links_;
};

}  // namespace

// Builds the link for a row and fills in what the row lacks from the live links of the same
// selection id. With keep_label the catalog's label replaces the row's, and the last live link
// decides.
Result<CatalogLink> Service::DurableSelectedLink(CatalogService& catalog, bool keep_label,
                                                 const SelectedRow& row) const {
  CatalogLink link = CatalogSelectedLink(catalog.Scope(), row);
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<CatalogLink> existing,
      catalog.OwnerLinks(Context::Background(), domain::kLinkSelectedResource, row.id));
  for (const CatalogLink& e : existing) {
    // A removed link must not lend its label or source to a selection that is written anew.
    if (e.removed) continue;
    if (keep_label) link.label = e.label;
    // A rewritten selection keeps the source of an earlier link of the same asset.
    if (link.source_task_id.empty() && e.asset_id == link.asset_id) {
      link.source_task_id = e.source_task_id;
      link.slot_index = e.slot_index;
      link.source_type = e.source_type;
      link.source_document_id = e.source_document_id;
      link.source_section_version_id = e.source_section_version_id;
    }
  }
  return link;
}

Error Service::WriteSelectedCatalogRow(const Context& ctx, bool keep_label,
                                       const SelectedRow& row) const {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                         CatalogForProject(row.project_id));
  // A single row written this way never pushes out other selections, so no media kind is needed.
  if (catalog) return WriteCatalogSelectionBatch(ctx, keep_label, false, "", row);
  return keep_label ? repo_->UpsertProjectSelectedAssetPreservingLabel(ctx, row)
                    : repo_->UpsertProjectSelectedAsset(ctx, row);
}

// Writes one selection and, with replace_same_kind, removes the others of its kind in the same
// commit, so the project is never left with both or with neither. Everything that can refuse the
// row is checked before the commit.
Error Service::WriteCatalogSelectionBatch(const Context& ctx, bool keep_label,
                                          bool replace_same_kind, std::string_view media_kind,
                                          const SelectedRow& row) const {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                         CatalogForProject(row.project_id));
  if (!catalog || !catalog_media_) {
    return Errorf("%w: selection batch without a catalog", domain::ErrInvalidCatalogData);
  }
  const Context background = Context::Background();
  // Older entries go first. The links below are built from what the catalog holds, which would be
  // out of date while entries are pending.
  PLUVO_TRY(RecoverCatalogMutationsLocked(background, row.project_id));
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record, catalog->Read(background, row.asset_id));
  // Only an asset that is ready and stored locally can be selected; the content path check below
  // also fails if its file cannot be resolved.
  if (record.status != domain::kCatalogStatusReady ||
      record.storage_kind != domain::kStorageLocal) {
    return ErrAssetRequiresLocalMaterialization();
  }
  PLUVO_TRY(catalog->ContentPath(background, row.asset_id).error());
  PLUVO_ASSIGN_OR_RETURN(CatalogLink link, DurableSelectedLink(*catalog, keep_label, row));

  SelectionLinks links(catalog->Scope());
  if (replace_same_kind) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<SelectedRow> stored,
                           repo_->ListProjectSelectedAssets(ctx, row.project_id));
    for (const SelectedRow& other : stored) {
      // The row being written is skipped, otherwise rewriting a selection would mark its own link
      // removed.
      if (other.id == row.id || !SameProjectSelectedResourceKind(media_kind, other, row)) continue;
      // Keeping the label here means the removed link still carries the name it had in the
      // catalog.
      PLUVO_ASSIGN_OR_RETURN(CatalogLink removed, DurableSelectedLink(*catalog, true, other));
      removed.removed = true;
      // Only a selection that came from a task slot has output links whose selected flag must be
      // cleared.
      if (!removed.source_task_id.empty() && removed.slot_index >= 0) {
        std::vector<CatalogLink> cleared;
        PLUVO_TRY(CollectSlotOutputLinks(*catalog, removed.source_task_id, removed.slot_index,
                                         false, &cleared));
        links.Add(std::move(cleared));
      }
      links.Add(std::move(removed));
    }
  }
  // Added after the cleared links on purpose. If the replaced selection and the new one share slot
  // 0 of the same task, both produce the same link ids and the selected version is kept.
  if (!link.source_task_id.empty() && link.slot_index >= 0) {
    std::vector<CatalogLink> selected;
    PLUVO_TRY(
        CollectSlotOutputLinks(*catalog, link.source_task_id, link.slot_index, true, &selected));
    links.Add(std::move(selected));
  }
  links.Add(std::move(link));
  PLUVO_ASSIGN_OR_RETURN(std::string mutation_id, NewID("selection-batch"));

  std::string task_id = Trim(row.source_task_id);
  if (!task_id.empty()) {
    Result<repository::generationstore::GenerationTaskModel> task =
        repo_->GetGenerationTask(ctx, task_id);
    if (!task.ok()) {
      if (!repository::IsRecordNotFound(task.error())) return task.error();
      // The source task may have been deleted since. The selection is still valid without it, so
      // the commit goes ahead with no task.
      task_id.clear();
    } else if (Trim(task->project_id) != row.project_id) {
      // A task of another project cannot be the source of this project's selection.
      return domain::ErrCatalogConflict;
    }
  }
  PLUVO_TRY(repo_->CommitCatalogSelection(ctx, task_id, row.resource_type,
                                          domain::StringFromTime(Time::Now()), mutation_id,
                                          row.project_id, std::move(links).Sorted(), std::nullopt));
  // The commit only journals the links; this replay is what applies them to the catalog.
  return RecoverCatalogMutationsLocked(background, row.project_id);
}

// Returns false if there is no such row. With a catalog, the selection ends by its link being
// marked removed, and the flag on the source slot is cleared in the same write.
Result<bool> Service::DeleteSelectedCatalogRow(const Context& ctx, std::string_view id) const {
  Result<SelectedRow> row = repo_->GetProjectSelectedAsset(ctx, id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return false;
    return row.error();
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                         CatalogForProject(row->project_id));
  if (!catalog) return repo_->DeleteProjectSelectedAsset(ctx, id);
  PLUVO_ASSIGN_OR_RETURN(CatalogLink link, DurableSelectedLink(*catalog, true, *row));
  link.removed = true;
  // A version of 0 means the link has not been stamped yet. This path skips the journal, so the
  // schema version, revision and times are set here before the direct write.
  if (link.schema_version == 0) {
    link.schema_version = 1;
    link.revision = 1;
    if (link.created_at.empty()) link.created_at = domain::StringFromTime(Time::Now());
    link.updated_at = link.created_at;
  }
  std::vector<CatalogLink> links;
  if (!link.source_task_id.empty() && link.slot_index >= 0) {
    PLUVO_TRY(
        CollectSlotOutputLinks(*catalog, link.source_task_id, link.slot_index, false, &links));
  }
  // Computed this late because DurableSelectedLink may have taken the slot from an earlier link,
  // and the slot is part of the id.
  link.id = domain::CatalogUseID(link.scope.kind, link.scope.id, link.kind, link.owner_id,
                                 link.slot_index);
  links.insert(links.begin(), std::move(link));
  PLUVO_ASSIGN_OR_RETURN(std::string op, NewID("selection-remove"));
  PLUVO_TRY(catalog->WriteLinks(Context::Background(), op, links));
  return true;
}

// Deletes the selections of one resource type that came from a given task slot. Blank ids or a
// negative slot match nothing and give false without a lookup.
Result<bool> Service::DeleteSelectedCatalogSlot(const Context& ctx, std::string_view project_id,
                                                std::string_view resource_type,
                                                std::string_view task_id, int64_t slot) const {
  const std::string project = strings::TrimSpaceCopy(project_id);
  const std::string type = strings::TrimSpaceCopy(resource_type);
  const std::string task = strings::TrimSpaceCopy(task_id);
  if (project.empty() || type.empty() || task.empty() || slot < 0) return false;
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog, CatalogForProject(project));
  if (!catalog) return repo_->DeleteProjectSelectedAssetByTaskSlot(ctx, project, type, task, slot);
  PLUVO_ASSIGN_OR_RETURN(std::vector<SelectedRow> stored,
                         repo_->ListProjectSelectedAssets(ctx, project));
  bool removed = false;
  for (const SelectedRow& row : stored) {
    if (row.resource_type != type || Trim(row.source_task_id) != task ||
        row.source_slot_index != slot) {
      continue;
    }
    Result<bool> one = DeleteSelectedCatalogRow(ctx, row.id);
    // Each row is deleted by its own write, so rows handled before the error stay deleted.
    if (!one.ok()) return one.error();
    removed = removed || *one;
  }
  return removed;
}

// Brings the catalog in line with the selected flag of one slot of the task. A selected asset that
// can form a selection goes through the batch write; otherwise the slot's output links get the
// flag, and selections that came from the slot are removed.
Error Service::UpdateCatalogTaskAsset(const Context& ctx, int64_t slot,
                                      const GenerationTaskRecord& task) const {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                         CatalogForProject(task.project_id));
  if (!catalog) return Errorf("%w: project has no catalog", domain::ErrInvalidCatalogData);
  const Context background = Context::Background();
  PLUVO_TRY(RecoverCatalogMutationsLocked(background, task.project_id));
  const int position = GenerationAssetPositionAtSlot(task, slot);
  if (position < 0) return Errorf("%w: slot not found", domain::ErrInvalidCatalogData);
  const GenerationAsset& asset = task.assets[position];
  auto [selection, found] = ProjectSelectedAssetModelFromTaskAsset(slot, false, task);
  if (found && asset.selected) {
    // Reuses the id of a selection already active for this slot, so selecting it again rewrites
    // that one and does not add a second.
    PLUVO_ASSIGN_OR_RETURN(std::string stored,
                           ActiveProjectSelectedAssetIDForTaskSlotLocked(ctx, selection));
    if (!stored.empty()) selection.id = std::move(stored);
    // Images may be selected side by side, while any other kind replaces the earlier selection of
    // its kind. The label in the catalog is kept.
    return WriteCatalogSelectionBatch(ctx, true, strings::TrimSpace(asset.kind) != "image",
                                      asset.kind, selection);
  }
  std::vector<CatalogLink> links;
  PLUVO_TRY(CollectSlotOutputLinks(*catalog, task.id, slot, asset.selected, &links));
  if (found) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<SelectedRow> stored,
                           repo_->ListProjectSelectedAssets(ctx, task.project_id));
    for (const SelectedRow& row : stored) {
      PLUVO_ASSIGN_OR_RETURN(CatalogLink link, DurableSelectedLink(*catalog, true, row));
      // Compares the link and not the row, because the source may be known only from an earlier
      // link in the catalog.
      if (link.source_task_id != task.id || link.slot_index != slot) continue;
      link.removed = true;
      link.id = domain::CatalogUseID(link.scope.kind, link.scope.id, link.kind, link.owner_id,
                                     link.slot_index);
      links.push_back(std::move(link));
    }
  }
  PLUVO_ASSIGN_OR_RETURN(std::string mutation_id, NewID("task-selection"));
  // The flag and the removed selections are committed as one mutation under the task, even if the
  // slot had no selection to remove.
  PLUVO_TRY(repo_->CommitCatalogSelection(ctx, task.id, task.resource_type, task.updated_at,
                                          mutation_id, task.project_id, links, std::nullopt));
  return RecoverCatalogMutationsLocked(background, task.project_id);
}

}  // namespace pluvo::service::generation::tasks
