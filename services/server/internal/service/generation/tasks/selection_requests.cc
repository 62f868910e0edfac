// Selection requests: a client's choice of the selected asset of a project resource turned
// into a stored selection. Rows of database and file projects are written under the store
// lock (for a database project in one transaction); a project with its own catalog first
// copies the asset into the project with no lock held and then checks that nothing the
// request depends on changed meanwhile.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "packages/base/strings.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"
#include "services/server/internal/service/generation/tasks/asset_rows.h"
#include "services/server/internal/service/generation/tasks/selection_rules.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_record.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::generationstore::ProjectSelectedAssetModel;
using Stored = std::pair<ProjectSelectedAssetModel, bool>;

// Blank and absent become the same thing: "  " gives no value and " x " gives "x". Rows therefore
// do not carry empty texts in the fields set through this helper.
std::optional<std::string> Optional(std::string_view text) {
  std::string trimmed = strings::TrimSpaceCopy(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string TrimOrEmpty(const std::optional<std::string>& text) {
  return strings::TrimSpaceCopy(text.value_or(""));
}

// Decides whether other selections stay. The commit and the snapshot both ask this function, so
// the rows compared around a copy match the rows the commit would replace. A video with append set
// gives false.
bool AppendsImage(const UpdateSelectedGenerationAssetRequest& request,
                  const ProjectSelectedAssetModel& row, std::string_view media_kind) {
  return request.append && !row.resource_type.empty() && strings::TrimSpace(media_kind) == "image";
}

// The stored columns of a row, for comparing two reads of it.
std::string RowKey(const ProjectSelectedAssetModel& row) {
  // "\x01" stands for an absent optional, so absent and empty text compare as different.
  // updated_at and the attached asset are left out: a row rewritten with nothing but a newer
  // updated_at still counts as unchanged.
  const std::string fields[] = {row.id,
                                row.project_id,
                                row.resource_type,
                                row.resource_id.value_or("\x01"),
                                row.resource_title.value_or("\x01"),
                                row.label.value_or("\x01"),
                                row.asset_id,
                                row.source_type.value_or("\x01"),
                                row.source_task_id.value_or("\x01"),
                                std::to_string(row.source_slot_index),
                                row.source_document_id.value_or("\x01"),
                                row.source_section_version_id.value_or("\x01"),
                                std::to_string(row.sort_order),
                                domain::StringFromTime(row.created_at)};
  std::string key;
  // The NUL after each field keeps the borders apart. Without it "ab" followed by "c" would give
  // the same key as "a" followed by "bc".
  for (const std::string& f : fields) {
    key += f;
    key.push_back('\0');
  }
  return key;
}

}  // namespace

// Built once and returned by reference, so callers can recognise this outcome with Is().
const Error& ErrSelectionChangedDuringPreparation() {
  static const Error err("generation asset selection changed during preparation");
  return err;
}

ProjectSelectedAssetModel ProjectSelectedAssetModelFromRequest(
    std::string_view project_id, const UpdateSelectedGenerationAssetRequest& request) {
  ProjectSelectedAssetModel row;
  row.project_id = domain::CleanProjectID(project_id);
  row.resource_type = SelectedResourceType(request.resource_type);
  row.resource_id = Optional(request.resource_id);
  row.resource_title = Optional(request.resource_title);
  if (!row.resource_title) row.resource_title = Optional(request.title);
  row.label = NormalizedSelectedAssetLabel(request.label);
  row.asset_id = strings::TrimSpaceCopy(request.media_asset_id);
  // The URL is consulted only when no asset id is given, and only a route into the "media" store
  // supplies one. With any other URL asset_id stays empty, and resolution can still take it from
  // the task slot.
  if (row.asset_id.empty()) {
    auto [route, found] = inputs::LocalAssetRouteFromURL(request.url);
    if (found && route.store == "media") row.asset_id = route.asset_id;
  }
  // Set only when something is left after normalizing, so that an absent type can later default to
  // "generated" for a task slot.
  if (std::string type = NormalizeProjectSelectedAssetSourceType(request.source_type);
      !type.empty()) {
    row.source_type = std::move(type);
  }
  row.source_task_id = Optional(request.source_task_id);
  // Task and index fall back independently of each other: a blank source_task_id with task_id
  // "t1", source_asset_index 3 and asset_index 0 gives task t1, slot 3.
  if (!row.source_task_id) row.source_task_id = Optional(request.task_id);
  row.source_slot_index = request.source_asset_index.value_or(request.asset_index.value_or(-1));
  row.source_document_id = Optional(request.source_document_id);
  row.sort_order = request.sort_order;
  return row;
}

// What the outcome of a catalog request depends on: the resolved row, its media kind, the task's
// execution and slot asset, and the rows to be replaced. One is taken before the copy and one
// after it, and they must be equal.
struct Service::SelectionSnapshot {
  SelectedRow model;
  std::string kind;
  std::string execution_id;
  std::string source_asset_id;
  std::vector<SelectedRow> selections;  // what the request would replace, by id

  bool operator==(const SelectionSnapshot& o) const {
    auto keys = [](const std::vector<SelectedRow>& rows) {
      std::vector<std::string> out;
      for (const SelectedRow& r : rows) out.push_back(RowKey(r));
      return out;
    };
    // The selections are compared in sequence, so both snapshots need the same ordering;
    // RequestedSelectionSnapshotLocked sorts them by id for this.
    return RowKey(model) == RowKey(o.model) && kind == o.kind && execution_id == o.execution_id &&
           source_asset_id == o.source_asset_id && keys(selections) == keys(o.selections);
  }
};

// A false second value means the request selected nothing, and the record is then empty. That is a
// normal result, separate from an error.
Result<std::pair<SelectedGenerationAssetRecord, bool>> Service::UpsertSelectedAssetContext(
    const Context& ctx, std::string_view project_id,
    const UpdateSelectedGenerationAssetRequest& request) const {
  using Out = std::pair<SelectedGenerationAssetRecord, bool>;
  if (init_err_) return init_err_;
  PLUVO_ASSIGN_OR_RETURN(Stored stored, UpsertSelectedAssetRecordContext(ctx, project_id, request));
  if (!stored.second) return Out{};
  return Out{SelectedGenerationAssetRecordFromModel(stored.first, workspace_dir()), true};
}

Result<std::pair<SelectedGenerationAssetRecord, bool>> Service::UpsertSelectedAsset(
    std::string_view project_id, const UpdateSelectedGenerationAssetRequest& request) const {
  return UpsertSelectedAssetContext(Context::Background(), project_id, request);
}

Result<Stored> Service::UpsertSelectedAssetRecordContext(
    const Context& ctx, std::string_view project_id,
    const UpdateSelectedGenerationAssetRequest& request) const {
  // Has to come before the store lock is taken: the catalog path copies an asset, which can be
  // slow, and does its own locking around that.
  if (UsesCatalog(ctx, project_id)) return UpsertCatalogSelectedAsset(ctx, project_id, request);
  Lock lock(shared_->mu);
  // Takes the service to act on as a parameter, so the same two steps can run on this service or
  // on a view bound to a transaction.
  auto resolve_and_commit = [&](const Service& on) -> Result<Stored> {
    PLUVO_ASSIGN_OR_RETURN(std::optional<ResolvedSelection> resolved,
                           on.ResolveRequestedSelectionLocked(ctx, project_id, request));
    if (!resolved) return Stored{};
    return on.CommitRequestedSelectionLocked(ctx, resolved->media_kind, std::move(resolved->row),
                                             request);
  };
  // The database_project callback may be unset; the request then runs directly on this service,
  // without a transaction.
  if (shared_->database_project && shared_->database_project(ctx, project_id)) {
    Stored out;
    // Resolution marks the source slot; in one transaction with the commit, a failure of
    // either leaves neither.
    PLUVO_TRY(repo_->WithSelectionWrite(ctx, [&](Repo& tx) -> Error {
      // Both steps must go through the view of tx. Calling them on this service would read and
      // write outside the transaction. The result is kept in out and returned only after the write
      // as a whole has succeeded.
      PLUVO_ASSIGN_OR_RETURN(out, resolve_and_commit(RepositoryView(tx)));
      return Error();
    }));
    return out;
  }
  return resolve_and_commit(*this);
}

// Turns a request into a row with its final id, or into no value when there is nothing to select.
// Outside a catalog it also marks the source slot in storage, so it is more than a read. For a
// catalog project the task changes stay in memory, which lets the snapshots call it twice.
Result<std::optional<Service::ResolvedSelection>> Service::ResolveRequestedSelectionLocked(
    const Context& ctx, std::string_view project_id,
    const UpdateSelectedGenerationAssetRequest& request) const {
  using None = std::optional<ResolvedSelection>;
  SelectedRow row = ProjectSelectedAssetModelFromRequest(project_id, request);
  if (row.project_id.empty() || row.resource_type.empty()) return None{};
  std::string media_kind = strings::TrimSpaceCopy(request.kind);
  const std::string source_task = TrimOrEmpty(row.source_task_id);
  const int64_t slot = row.source_slot_index;

  bool task_derived = false;
  if (!source_task.empty() && slot >= 0) {
    Result<repository::generationstore::GenerationTaskModel> stored =
        repo_->GetGenerationTask(ctx, source_task);
    // Only a task that is not found falls through to a direct selection; other read errors end the
    // request.
    if (!stored.ok() && !repository::IsRecordNotFound(stored.error())) return stored.error();
    if (stored.ok()) {
      // Checked before the first write, so a task of another project is left as it was.
      if (domain::CleanProjectID(stored->project_id.value_or("")) != row.project_id) {
        return domain::ErrCatalogConflict;
      }
      PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord task,
                             GenerationTaskRecordFromModel(*stored, workspace_dir()));
      const int position = GenerationAssetPositionAtSlot(task, slot);
      if (position < 0 || GenerationDeletedAssetSlotSet(task.deleted_asset_slots).contains(slot)) {
        return None{};
      }
      GenerationAsset& asset = task.assets[position];
      // The kind stored with the slot's asset overrides the one in the request. It later decides
      // which selections are replaced.
      media_kind = strings::TrimSpaceCopy(asset.kind);
      // The request's title wins over the asset's own and is written to the asset too. With "Hero"
      // requested, both row and asset become "Hero"; with no title requested, the asset's title
      // stays and is copied to the row below.
      std::string title = TrimOrEmpty(row.resource_title);
      if (title.empty()) title = strings::TrimSpaceCopy(asset.title);
      asset.selected = true;
      if (!title.empty()) asset.title = title;
      task.resource_type = row.resource_type;
      task.updated_at = domain::StringFromTime(Time::Now());
      // In a catalog project this function also runs for a snapshot, before it is known whether
      // the request will go through, so nothing is stored here.
      if (!UsesCatalog(ctx, row.project_id)) {
        PLUVO_ASSIGN_OR_RETURN(bool changed, repo_->UpdateGenerationTaskAssets(
                                                 ctx, task.id, row.resource_type, task.updated_at));
        if (!changed) return None{};
        PLUVO_TRY(SyncNormalizedTaskAssetRowsLocked(ctx, task));
      }
      row.source_task_id = strings::TrimSpaceCopy(task.id);
      row.source_section_version_id = Optional(task.source_section_version_id);
      // The task's document and section fill gaps only; ids given in the request stay. A task
      // without a document supplies neither.
      if (auto [document, section] = SelectedAssetResourceFromTask(task); !document.empty()) {
        if (!row.source_document_id) row.source_document_id = document;
        if (!row.resource_id) row.resource_id = section;
      }
      if (!row.source_type) row.source_type = "generated";
      if (row.asset_id.empty()) row.asset_id = TaskAssetID(asset);
      if (!row.resource_title) row.resource_title = Optional(asset.title);
      // The selection takes its creation time from the task, so resolving the same task again
      // gives the same value and the snapshot keys, which include created_at, can match.
      if (row.created_at.IsZero()) row.created_at = domain::TimeFromString(task.created_at);
      task_derived = true;
    }
  }
  row = NormalizeProjectSelectedAssetModelForUpsert(std::move(row));
  if (!task_derived && !source_task.empty()) {
    // A task that is not there (or no slot of it) leaves a direct selection.
    row.source_task_id.reset();
    row.source_slot_index = -1;
    // Without a task behind it a row cannot stay "generated". Other source types are kept.
    if (row.source_type == "generated") row.source_type = "uploaded";
  }
  if (!task_derived && !ProjectSelectedAssetModelHasDirectPayload(row)) return None{};
  row.asset_id = strings::TrimSpaceCopy(row.asset_id);
  if (row.asset_id.empty()) return None{};
  row.id = ProjectSelectedAssetID(row);
  // The id derived from the row can differ after a change such as a new title. If the slot already
  // has an active row, its id is reused, so the request updates that row instead of adding a
  // second one for the slot.
  PLUVO_ASSIGN_OR_RETURN(std::string existing,
                         ActiveProjectSelectedAssetIDForTaskSlotLocked(ctx, row));
  if (!existing.empty()) row.id = std::move(existing);
  return ResolvedSelection{std::move(row), std::move(media_kind)};
}

// Writes a resolved row in one of three ways: an appended image is written beside the others, a
// catalog project gets a batch, and otherwise the rows of the same resource and kind are cleared
// before the new one is written. The append test comes first, so it applies to catalog projects
// too.
Result<Stored> Service::CommitRequestedSelectionLocked(
    const Context& ctx, std::string_view media_kind, SelectedRow row,
    const UpdateSelectedGenerationAssetRequest& request) const {
  const Time now = Time::Now();
  // A creation time found during resolution is kept; a row without one starts now. updated_at is
  // renewed in both cases.
  if (row.created_at.IsZero()) row.created_at = now;
  row.updated_at = now;
  // A label given at all, even blank, replaces the stored one.
  const bool keep_label = !request.label.has_value();
  if (AppendsImage(request, row, media_kind)) {
    PLUVO_TRY(WriteSelectedCatalogRow(ctx, keep_label, row));
  } else if (UsesCatalog(ctx, row.project_id)) {
    PLUVO_TRY(WriteCatalogSelectionBatch(ctx, keep_label, true, media_kind, row));
  } else {
    PLUVO_TRY(ClearProjectSelectedAssetRowsForResourceKindLocked(ctx, media_kind, row));
    PLUVO_TRY(WriteSelectedCatalogRow(ctx, keep_label, row));
  }
  // Read back instead of returning row: when the request gives no label, row has none, while the
  // stored selection may have kept its earlier one.
  Result<SelectedRow> stored = repo_->GetProjectSelectedAsset(ctx, row.id);
  // A project catalog holds the selection as a link, not as a row: the committed row is
  // what was stored.
  if (!stored.ok() && repository::IsRecordNotFound(stored.error()) &&
      UsesCatalog(ctx, row.project_id)) {
    return Stored{std::move(row), true};
  }
  if (!stored.ok()) return stored.error();
  return Stored{std::move(*stored), true};
}

// Resolves the request and gathers what the result depends on. The caller must hold the gate, so
// that the several reads describe one state.
Result<std::optional<Service::SelectionSnapshot>> Service::RequestedSelectionSnapshotLocked(
    const Context& ctx, std::string_view project_id,
    const UpdateSelectedGenerationAssetRequest& request) const {
  using None = std::optional<SelectionSnapshot>;
  PLUVO_ASSIGN_OR_RETURN(std::optional<ResolvedSelection> resolved,
                         ResolveRequestedSelectionLocked(ctx, project_id, request));
  if (!resolved) return None{};
  SelectionSnapshot snapshot{.model = std::move(resolved->row),
                             .kind = std::move(resolved->media_kind)};
  const SelectedRow& row = snapshot.model;
  if (const std::string task_id = TrimOrEmpty(row.source_task_id); !task_id.empty()) {
    // Resolution has just read this task, so not finding it here is returned as an error. On the
    // second pass the caller reports it as a changed selection.
    PLUVO_ASSIGN_OR_RETURN(auto stored, repo_->GetGenerationTask(ctx, task_id));
    PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord task,
                           GenerationTaskRecordFromModel(stored, workspace_dir()));
    const int position = GenerationAssetPositionAtSlot(task, row.source_slot_index);
    if (position < 0 ||
        GenerationDeletedAssetSlotSet(task.deleted_asset_slots).contains(row.source_slot_index)) {
      return None{};
    }
    // The row alone would not reveal a new execution of the task or another asset in the same
    // slot; these two values do.
    snapshot.execution_id = ExecutionID(task);
    snapshot.source_asset_id = task.assets[position].asset_id;
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<SelectedRow> stored,
                         repo_->ListProjectSelectedAssets(ctx, row.project_id));
  const bool appends = AppendsImage(request, row, snapshot.kind);
  for (SelectedRow& other : stored) {
    // The row's own earlier version counts even under append, since the commit overwrites it.
    // Other rows count only when they would be replaced: appending an image ignores its
    // neighbours, so a change to one of them does not refuse the request.
    if (other.id == row.id ||
        (!appends && SameProjectSelectedResourceKind(snapshot.kind, other, row))) {
      other.asset.reset();
      snapshot.selections.push_back(std::move(other));
    }
  }
  // Ordered by id so that the comparison does not depend on the order in which the repository
  // lists the rows.
  std::sort(snapshot.selections.begin(), snapshot.selections.end(),
            [](const SelectedRow& a, const SelectedRow& b) { return a.id < b.id; });
  return snapshot;
}

// Works in two phases: snapshot under the gate, copy with the gate released, then snapshot again
// under a new gate and commit if both are equal. A difference gives the changed error and no
// selection is written.
Result<Stored> Service::UpsertCatalogSelectedAsset(
    const Context& ctx, std::string_view project_id,
    const UpdateSelectedGenerationAssetRequest& request) const {
  const Error& changed = ErrSelectionChangedDuringPreparation();
  PLUVO_TRY(ctx.Err());
  auto lock_request = [&] {
    return LockRequestedCatalogMutationContext(ctx, project_id, request.source_task_id,
                                               request.task_id);
  };
  std::optional<SelectionSnapshot> first;
  {
    PLUVO_ASSIGN_OR_RETURN(Unlock unlock, lock_request());
    Result<std::optional<SelectionSnapshot>> snapshot =
        RequestedSelectionSnapshotLocked(ctx, project_id, request);
    // Released before the result is looked at, so the failing and the empty outcome do not return
    // with the gate held.
    unlock();
    if (!snapshot.ok()) return snapshot.error();
    if (!*snapshot) return Stored{};
    first = std::move(**snapshot);
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                         CatalogForProject(first->model.project_id));
  // Both the project's catalog and the media facade are needed from here on. If either is null the
  // request ends before the copy starts.
  if (!catalog || !catalog_media_) return domain::ErrInvalidCatalogData;
  const domain::CatalogScope scope = catalog->Scope();
  // The copy's operation id is built from the scope, the selection id and the asset id, with no
  // time or counter in it, so repeating the same request passes the same inputs. The NUL keeps the
  // two ids apart within owner.
  std::string owner = first->model.id;
  owner.push_back('\0');
  owner += first->model.asset_id;
  ProjectAssetCopyRequest copy;
  copy.operation_id = domain::CatalogUseID(scope.kind, scope.id, "copy-selection", owner, 0);
  // Slow: the gates stay free while the asset is copied.
  PLUVO_ASSIGN_OR_RETURN(MediaAsset local,
                         catalog_media_->EnsureProjectLocalAsset(ctx, first->model.project_id,
                                                                 first->model.asset_id, copy));
  // The copy may have taken long enough for the caller to give up; checking here avoids waiting
  // for the gate on its behalf.
  PLUVO_TRY(ctx.Err());

  PLUVO_ASSIGN_OR_RETURN(Unlock unlock, lock_request());
  // Wrapped in a lambda so that its early returns, including those in the macros, all lead to the
  // single unlock() below.
  Result<Stored> result = [&]() -> Result<Stored> {
    Result<std::optional<SelectionSnapshot>> second =
        RequestedSelectionSnapshotLocked(ctx, project_id, request);
    if (!second.ok()) {
      if (repository::IsRecordNotFound(second.error())) return changed;
      return second.error();
    }
    // Also covers a request that now selects nothing, for example because its slot was deleted
    // during the copy.
    if (!*second || !(**second == *first)) return changed;
    PLUVO_TRY(ctx.Err());
    SelectedRow row = std::move((*second)->model);
    row.asset_id = local.id;  // the id stays the one of the requested asset
    return CommitRequestedSelectionLocked(ctx, (*second)->kind, std::move(row), request);
  }();
  unlock();
  return result;
}

}  // namespace pluvo::service::generation::tasks
