// The asset-catalog journal of generation tasks: which projects keep their task links in
// a catalog of their own, the links of a task, the replay of pending journal rows and the
// task events the replay hands on.
#include <map>
#include <mutex>
#include <shared_mutex>

#include "packages/base/strings.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/tasks/asset_rows.h"
#include "services/server/internal/service/generation/tasks/selection_rules.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::tasks {
namespace {

using domain::CatalogLink;
using repository::generationstore::GenerationCatalogTaskTransition;

std::string NowText() { return domain::StringFromTime(Time::Now()); }

// Links collected by id; a later link replaces an earlier one of the same id.
class LinkSet {
 public:
  explicit LinkSet(domain::CatalogScope scope) : scope_(std::move(scope)) {}
  void Add(CatalogLink link) {
    link.scope = scope_;
    // The asset is not part of the computed id, so a new asset in the same slot replaces the
    // earlier link of that slot instead of joining it.
    if (link.id.empty()) {
      link.id =
          domain::CatalogUseID(scope_.kind, scope_.id, link.kind, link.owner_id, link.slot_index);
    }
    links_[link.id] = std::move(link);
  }
  // In ascending id order, stamped and validated.
  Result<std::vector<CatalogLink>> Finish() && {
    std::vector<CatalogLink> out;
    for (auto& [id, link] : links_) {
      link.schema_version = 1;
      link.revision = 1;
      if (link.created_at.empty()) link.created_at = NowText();
      link.updated_at = link.created_at;
      // One invalid link fails the whole set; nothing is handed back in part.
      PLUVO_TRY(link.Validate());
      out.push_back(std::move(link));
    }
    return out;
  }

 private:
  domain::CatalogScope scope_;
  std::map<std::string, CatalogLink> links_;
};

CatalogLink InputLink(const GenerationTaskRecord& task,
                      const repository::generationstore::GenerationTaskReferenceModel& ref) {
  CatalogLink link;
  link.kind = domain::kLinkGenerationInput;
  link.owner_id = task.id;
  link.asset_id = ref.asset_id.value_or("");
  link.slot_index = static_cast<int>(ref.ref_index);
  link.document_id = task.document_id;
  link.section_id = task.section_id;
  link.created_at = task.created_at;
  return link;
}

CatalogLink OutputLink(const GenerationTaskRecord& task,
                       const repository::generationstore::GenerationTaskAssetModel& slot) {
  CatalogLink link;
  link.kind = domain::kLinkGenerationOutput;
  link.owner_id = task.id;
  link.asset_id = slot.asset_id;
  link.slot_index = static_cast<int>(slot.slot_index);
  link.selected = slot.selected;
  link.resource_type = task.resource_type;
  link.document_id = task.document_id;
  link.section_id = task.section_id;
  link.created_at = task.created_at;
  return link;
}

// The input links of a task; a reference known only by URL has no asset in the catalog.
Result<std::vector<CatalogLink>> InputLinks(const GenerationTaskRecord& task) {
  std::vector<CatalogLink> links;
  for (const auto& ref : GenerationTaskReferenceModelsFromRecord(task)) {
    // A single such reference fails the task's whole list, so the catalog never gets inputs with
    // some missing.
    if (strings::TrimSpace(ref.asset_id.value_or("")).empty()) {
      return ErrAssetRequiresLocalMaterialization();
    }
    links.push_back(InputLink(task, ref));
  }
  return links;
}

}  // namespace

// Leaves the link id empty for LinkSet to compute from the row id and slot. Two calls for the same
// row therefore meet under one id, which lets a later removed link replace a live one.
CatalogLink CatalogSelectedLink(const domain::CatalogScope& scope,
                                const repository::generationstore::ProjectSelectedAssetModel& row) {
  auto trim = [](const std::optional<std::string>& t) {
    return strings::TrimSpaceCopy(t.value_or(""));
  };
  CatalogLink link;
  link.kind = domain::kLinkSelectedResource;
  link.scope = scope;
  link.owner_id = row.id;
  link.asset_id = row.asset_id;
  link.resource_type = row.resource_type;
  link.resource_id = trim(row.resource_id);
  link.resource_title = trim(row.resource_title);
  link.label = trim(row.label);
  link.source_type = trim(row.source_type);
  link.source_task_id = trim(row.source_task_id);
  link.source_document_id = trim(row.source_document_id);
  link.source_section_version_id = trim(row.source_section_version_id);
  link.slot_index = static_cast<int>(row.source_slot_index);
  link.sort_order = static_cast<int>(row.sort_order);
  link.created_at = domain::StringFromTime(row.created_at);
  return link;
}

// Without a resolver no project uses a catalog. With one, a project does unless database_project
// is set and says yes for it; a missing database_project thus means a catalog for every project.
bool Service::UsesCatalog(const Context& ctx, std::string_view project_id) const {
  if (!HasCatalogResolver()) return false;
  return !shared_->database_project || !shared_->database_project(ctx, project_id);
}

// Success with a null pointer means there is no catalog, so callers have to test the pointer as
// well as the error.
Result<std::shared_ptr<CatalogService>> Service::CatalogForProject(
    std::string_view project_id) const {
  if (!HasCatalogResolver()) return std::shared_ptr<CatalogService>();
  return shared_->catalog(Context::Background(),
                          scope::GenerationProjectIDForRequest(project_id, ""));
}

// Gathers the link changes for a task's current state and hands them back under a new id; it reads
// the catalog and the stored selections but writes to neither. The order of the Add calls decides
// the outcome, since a later link replaces an earlier one with the same id.
Result<std::pair<std::string, std::vector<CatalogLink>>> Service::CatalogTaskMutation(
    const GenerationTaskRecord& task) const {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                         CatalogForProject(task.project_id));
  if (!catalog) return Errorf("%w: project has no catalog", domain::ErrInvalidCatalogData);
  const Context ctx = Context::Background();
  LinkSet links(catalog->Scope());
  for (std::string_view kind : {domain::kLinkGenerationInput, domain::kLinkGenerationOutput}) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<CatalogLink> stored,
                           catalog->OwnerLinks(ctx, kind, task.id));
    for (CatalogLink& link : stored) {
      // Stored links start out marked as removed, and live ones added below overwrite the marker
      // under the same id. If slots 0 and 1 are stored and the task now has only slot 0, slot 0
      // ends up live and slot 1 removed. Adding the markers last would turn live links into
      // removed ones.
      link.removed = true;
      links.Add(std::move(link));
    }
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<CatalogLink> inputs, InputLinks(task));
  for (CatalogLink& link : inputs) links.Add(std::move(link));
  for (const auto& slot : GenerationTaskAssetModelsFromRecord(task))
    links.Add(OutputLink(task, slot));

  PLUVO_ASSIGN_OR_RETURN(std::vector<SelectedRow> stored,
                         repo_->ListProjectSelectedAssets(ctx, task.project_id));
  // Only a task that selects its result by default, and is not of kind "image", pushes out other
  // selections of the same resource kind.
  const bool replaces =
      ShouldDefaultSelectGenerationAsset(task) && strings::TrimSpace(task.kind) != "image";
  for (SelectedRow row : ProjectSelectedAssetModelsFromRecord(task)) {
    for (const SelectedRow& old : stored) {
      // A selection this task already made for the same resource and slot keeps its stored id and
      // label. Under a fresh id it would stand beside the old link as a second selection.
      if (strings::TrimSpace(old.resource_type) == strings::TrimSpace(row.resource_type) &&
          strings::TrimSpaceCopy(old.resource_id.value_or("")) ==
              strings::TrimSpaceCopy(row.resource_id.value_or("")) &&
          strings::TrimSpaceCopy(old.source_task_id.value_or("")) == task.id &&
          old.source_slot_index == row.source_slot_index) {
        row.id = old.id;
        row.label = old.label;
      }
    }
    links.Add(CatalogSelectedLink(catalog->Scope(), row));
    if (!replaces) continue;
    for (const SelectedRow& old : stored) {
      // row.id may have been taken from old just above; without the id check the selection would
      // be replaced by its own removed link.
      if (old.id == row.id || !SameProjectSelectedResourceKind(task.kind, old, row)) continue;
      CatalogLink removed = CatalogSelectedLink(catalog->Scope(), old);
      removed.removed = true;
      links.Add(std::move(removed));
      const std::string source = strings::TrimSpaceCopy(old.source_task_id.value_or(""));
      // This task's output links were already added from the record, and the stored copies would
      // overwrite them. A selection without a source task has no output links to clear.
      if (source.empty() || source == task.id) continue;
      std::vector<CatalogLink> cleared;
      PLUVO_TRY(CollectSlotOutputLinks(*catalog, source, old.source_slot_index, false, &cleared));
      for (CatalogLink& link : cleared) links.Add(std::move(link));
    }
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<CatalogLink> out, std::move(links).Finish());
  PLUVO_ASSIGN_OR_RETURN(std::string id, NewID("task-uses"));
  return std::make_pair(std::move(id), std::move(out));
}

// Appends changed copies of the task's live output links in one slot to out and writes nothing to
// the catalog. If the read fails, out is untouched.
Error Service::CollectSlotOutputLinks(CatalogService& catalog, std::string_view task_id,
                                      int64_t slot, bool selected,
                                      std::vector<CatalogLink>* out) const {
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<CatalogLink> links,
      catalog.OwnerLinks(Context::Background(), domain::kLinkGenerationOutput, task_id));
  for (CatalogLink& link : links) {
    if (link.removed || link.slot_index != slot) continue;
    link.selected = selected;
    out->push_back(std::move(link));
  }
  return Error();
}

// Hands over the complete input set for one kind and owner, so unlike CatalogTaskMutation it
// builds no removed markers. A reference known only by URL fails it before ReplaceLinks is called.
Error Service::SyncCatalogReferences(CatalogService& catalog,
                                     const GenerationTaskRecord& task) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<CatalogLink> inputs, InputLinks(task));
  LinkSet links(catalog.Scope());
  for (CatalogLink& link : inputs) links.Add(std::move(link));
  PLUVO_ASSIGN_OR_RETURN(std::vector<CatalogLink> out, std::move(links).Finish());
  PLUVO_ASSIGN_OR_RETURN(std::string op, NewID("task-inputs"));
  return catalog.ReplaceLinks(Context::Background(), op, domain::kLinkGenerationInput, task.id,
                              out);
}

Error Service::SyncCatalogOutputs(CatalogService& catalog, const GenerationTaskRecord& task) const {
  LinkSet links(catalog.Scope());
  // Deleted slots yield no rows, so they are missing from the set that replaces the old one; a
  // task without assets passes an empty set.
  for (const auto& slot : GenerationTaskAssetModelsFromRecord(task)) {
    links.Add(OutputLink(task, slot));
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<CatalogLink> out, std::move(links).Finish());
  PLUVO_ASSIGN_OR_RETURN(std::string op, NewID("task-outputs"));
  return catalog.ReplaceLinks(Context::Background(), op, domain::kLinkGenerationOutput, task.id,
                              out);
}

// Compares the old and new status. "queued" to "processing" gives nothing, as both are active;
// "failed" back to "queued" gives started; "failed" to "completed" gives completed if
// notify_completion is set, but not terminal, because the task had already ended.
std::optional<GenerationCatalogTaskTransition> CatalogTaskTransition(
    std::string_view previous_status, bool notify_completion, const GenerationTaskRecord& task) {
  GenerationCatalogTaskTransition t;
  t.started = !IsActiveGenerationStatus(previous_status) && IsActiveGenerationStatus(task.status);
  t.completed = notify_completion && !IsCompletedGenerationTaskStatus(previous_status) &&
                IsCompletedGenerationTaskStatus(task.status);
  // Cancelled statuses count as failed, so cancelling a queued task is terminal too, whatever
  // notify_completion says.
  t.terminal =
      !IsCompletedGenerationTaskStatus(previous_status) &&
      !IsFailedGenerationTaskStatus(previous_status) &&
      (IsCompletedGenerationTaskStatus(task.status) || IsFailedGenerationTaskStatus(task.status));
  if (!t.started && !t.completed && !t.terminal) return std::nullopt;
  t.task_id = task.id;
  t.execution_id = ExecutionID(task);
  t.status = strings::ToLowerASCII(strings::TrimSpace(task.status));
  return t;
}

// An empty result is not an error: no transition, a task row that is gone and a superseded
// transition all let the replay go on and finish its entry. Other read errors and rows that cannot
// be decoded stop it.
Result<std::optional<GenerationCatalogEvent>> Service::CatalogTransitionEvent(
    const std::optional<GenerationCatalogTaskTransition>& transition) const {
  if (!transition) return std::optional<GenerationCatalogEvent>();
  Result<repository::generationstore::GenerationTaskModel> row =
      repo_->GetGenerationTask(Context::Background(), transition->task_id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return std::optional<GenerationCatalogEvent>();
    return row.error();
  }
  PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord task,
                         GenerationTaskRecordFromModel(*row, workspace_dir()));
  // A later write superseded the transition: its own entry tells the listeners.
  if (task.status != transition->status || ExecutionID(task) != transition->execution_id) {
    return std::optional<GenerationCatalogEvent>();
  }
  return std::optional<GenerationCatalogEvent>(
      GenerationCatalogEvent{std::move(task), *transition});
}

// Expects the project's scope gate to be held, since Enqueue drops events for a project without
// one.
Error Service::RecoverCatalogMutationsLocked(const Context& ctx,
                                             std::string_view project_id) const {
  if (init_err_) return init_err_;
  if (!UsesCatalog(ctx, project_id)) return Error();
  PLUVO_ASSIGN_OR_RETURN(auto pending, repo_->PendingCatalogMutations(ctx, project_id));
  if (pending.empty()) return Error();
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                         shared_->catalog(ctx, project_id));
  // The rows stay for a replay that finds the project's catalog again.
  if (!catalog) {
    return Errorf("%w: pending catalog mutations of a project without a catalog",
                  domain::ErrInvalidCatalogData);
  }
  for (const auto& mutation : pending) {
    // The entry is completed only after its links are written, so a failure in between leaves it
    // pending and the next replay writes the same links under the same id again. The event is
    // queued last; queued earlier, an entry whose completion failed could announce its transition
    // twice.
    PLUVO_TRY(catalog->WriteLinks(ctx, mutation.id, mutation.links));
    PLUVO_ASSIGN_OR_RETURN(std::optional<GenerationCatalogEvent> event,
                           CatalogTransitionEvent(mutation.transition));
    PLUVO_TRY(repo_->CompleteCatalogMutation(ctx, mutation.id));
    if (event) shared_->gates.Enqueue(project_id, std::move(*event));
  }
  return Error();
}

Error Service::RecoverCatalogMutations(const Context& ctx, std::string_view project_id) const {
  PLUVO_ASSIGN_OR_RETURN(Unlock unlock, LockCatalogMutation(ctx, {std::string(project_id)}));
  unlock();
  return Error();
}

// Events may have waited on a gate, so the row is read again and an event is skipped if the task
// has moved on: a "completed" event says nothing once the task is "queued" for a new execution.
// Failed reads are skipped too, without holding up later events.
void Service::PublishCatalogEvents(const std::vector<GenerationCatalogEvent>& events) const {
  for (const GenerationCatalogEvent& event : events) {
    Result<repository::generationstore::GenerationTaskModel> row = [&] {
      // Held for the read alone, so the listeners below run without this lock. The caller must not
      // hold shared_->mu exclusively, or this would block on itself.
      std::shared_lock lock(shared_->mu);
      return repo_->GetGenerationTask(Context::Background(), event.transition.task_id);
    }();
    if (!row.ok()) continue;
    Result<GenerationTaskRecord> task = GenerationTaskRecordFromModel(*row, workspace_dir());
    if (!task.ok() || task->status != event.transition.status ||
        ExecutionID(*task) != event.transition.execution_id) {
      continue;
    }
    // Listeners get the task as just read, not the copy in the event. One event may reach several
    // of them: when a "processing" task succeeds, on_completed comes first if notification was
    // asked for, then on_terminal.
    if (event.transition.started && shared_->on_started) shared_->on_started(*task);
    if (event.transition.completed && shared_->on_completed) shared_->on_completed(*task);
    if (event.transition.terminal && shared_->on_terminal) shared_->on_terminal(*task);
  }
}

}  // namespace pluvo::service::generation::tasks
