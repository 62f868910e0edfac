// Service: the durable store of generation tasks. Every account view (ForAccount) shares
// the unbound service's lock, table of open task preparations, catalog gates, listeners,
// id generator and catalog wiring; only the account and the repository's scope differ. A
// construction error is kept and returned by every operation before anything is read or
// written.
//
//   Service store(workspace.generation_tasks, init_err, platform::id::RandomID);
//   store.SetTaskStartedListener(announce_started);
//   PLUVO_TRY(store.ForAccount(account).Upsert(task));   // the single write path
//
// Every change of a task goes through one write path (Upsert and its siblings): identity
// and ownership checks, a per-task preparation that serialises writers of one task, the
// write snapshot check, copying of the task's assets into its project, the default
// selection, one retried transaction for the row and its child rows (or, for a project
// with its own asset catalog, the row and a journal entry of its links), and afterwards
// the listeners, on the writing thread with no lock held. Lock order: catalog gates before
// the store lock, never the reverse.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/service/generation/tasks/catalog_gates.h"
#include "services/server/internal/service/generation/tasks/catalog_services.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"
#include "services/server/internal/service/generation/tasks/selection_request.h"

namespace pluvo::service::generation::tasks {

// The task moved under the caller between its read and its write.
const Error& ErrTaskChangedDuringPreparation();
// A deletion was asked for a task that is not terminal.
const Error& ErrTaskStillActive();
// The task's row is not in the caller's scope (another account's, or gone): the storage
// layer's record-not-found itself, so one identity answers whichever layer tests it.
const Error& ErrTaskRecordNotFound();
// What a selection request depends on changed while its asset was copied into the project.
const Error& ErrSelectionChangedDuringPreparation();

// One write's claim on a task from its first read to its end. A second writer of the task
// waits for it, except that a new write with another execution id supersedes one that has
// not committed yet.
struct GenerationTaskPreparation {
  std::string id;
  std::string owner_account_id;
  std::string execution_id;
  std::string conversation_id;
  std::string project_id;
  bool committed = false;
  Context ctx;
  CancelFunc cancel;
  OneShot done;
};

// What a committed write of one task left stored (direct writes only, not those through a
// project's asset catalog): the state a read would give and the task built from it, without
// the attempt summary. Handed back to the next write of that task (WithKnownWriteState), it
// spares that write its own read; the write transaction still compares it with the stored
// row, so a receipt that went stale only makes the write skip, as a fresh read would.
struct TaskWriteReceipt {
  bool filled = false;
  GenerationTaskRecord task;
  std::shared_ptr<const repository::generationstore::GenerationTaskWriteState> state;
};

using IDGenerator = std::function<Result<std::string>(std::string_view prefix)>;
using TaskListener = std::function<void(const GenerationTaskRecord&)>;

// The prefix, a hyphen and 16 lowercase hex digits from the secure random source.
[[nodiscard]] Result<std::string> DefaultGenerationTaskID(std::string_view prefix);

// The switches of one write.
struct TaskWriteOptions {
  bool existing_only = false;  // never create a row; another execution id is a no-op
  bool active_only = false;    // a no-op unless the stored status is active
  bool notify_completion = true;
};

// The task transition a catalog journal entry carries; none when nothing changes.
[[nodiscard]] std::optional<repository::generationstore::GenerationCatalogTaskTransition>
CatalogTaskTransition(std::string_view previous_status, bool notify_completion,
                      const GenerationTaskRecord& task);

// The "selected-resource" link of a selection row in a catalog of that scope; no id yet.
[[nodiscard]] domain::CatalogLink CatalogSelectedLink(
    const domain::CatalogScope& scope,
    const repository::generationstore::ProjectSelectedAssetModel& row);

class Service {
 public:
  using Repo = repository::generationstore::GenerationTaskRepository;
  using SelectedRow = repository::generationstore::ProjectSelectedAssetModel;

  // A null repository without another error makes "generation task repository is nil"
  // the construction error. workspace_dir is the served workspace, where the download paths
  // of records lie ("" names the default workspace).
  Service(std::shared_ptr<Repo> repo, Error init_err = Error(), IDGenerator id_generator = nullptr,
          std::string workspace_dir = "");

  [[nodiscard]] Service ForAccount(std::string_view account_id) const;
  const std::string& account_id() const { return account_id_; }
  const Error& init_error() const { return init_err_; }

  const std::string& workspace_dir() const { return shared_->workspace_dir; }
  void SetCatalogServices(ScopeResolver resolver, std::shared_ptr<Media> media);
  void SetDatabaseProjectResolver(DatabaseProjectPredicate predicate);
  bool HasCatalogServices() const { return shared_->catalog && catalog_media_ != nullptr; }
  bool HasDatabaseProjectResolver() const { return static_cast<bool>(shared_->database_project); }
  void SetTaskStartedListener(TaskListener listener);
  void SetTaskCompletionListener(TaskListener listener);
  void SetTaskTerminalListener(TaskListener listener);

  [[nodiscard]] Result<std::string> NewID(std::string_view prefix) const;
  // The execution's owner account as the request account, and the execution identity.
  [[nodiscard]] Result<Context> BindExecutionContext(const Context& ctx,
                                                     std::string_view execution_id) const;
  [[nodiscard]] Error CheckTaskIdentity(const Context& ctx, std::string_view task_id) const;
  [[nodiscard]] Error CheckConversationIdentity(const Context& ctx,
                                                std::string_view conversation_id) const;

  // --- The write path ---------------------------------------------------------------------

  // A write that did not happen is ErrTaskChangedDuringPreparation.
  [[nodiscard]] Error Upsert(GenerationTaskRecord task) const;
  // As Upsert, without the completion listener.
  [[nodiscard]] Error UpsertWithoutCompletionListener(GenerationTaskRecord task) const;
  // Never creates a row: false for a missing row or one of another execution.
  [[nodiscard]] Result<bool> UpsertExisting(GenerationTaskRecord task) const;
  [[nodiscard]] Result<bool> UpsertExistingActive(GenerationTaskRecord task) const;
  [[nodiscard]] Result<bool> UpsertContext(const Context& ctx, GenerationTaskRecord task) const;
  [[nodiscard]] Result<bool> UpsertExistingActiveContext(const Context& ctx,
                                                         GenerationTaskRecord task) const;
  // The one write all entry points share: (written, error); false without an error when
  // one of the write's rules skipped it.
  [[nodiscard]] Result<bool> UpsertTask(const Context& ctx, GenerationTaskRecord task,
                                        TaskWriteOptions options) const;
  // A context whose later write of this task is refused when the row changed meanwhile.
  [[nodiscard]] static Result<Context> WithWriteSnapshot(const Context& ctx,
                                                         const GenerationTaskRecord& task);
  // A context whose committed direct write of task_id fills receipt (filled stays false
  // when the write did not happen or went through a catalog).
  [[nodiscard]] static Context WithWriteReceipt(const Context& ctx, std::string_view task_id,
                                                std::shared_ptr<TaskWriteReceipt> receipt);
  // A context whose write of the state's task starts from state instead of reading it,
  // as long as the write snapshot matches it; otherwise the write reads as usual.
  [[nodiscard]] static Context WithKnownWriteState(
      const Context& ctx,
      std::shared_ptr<const repository::generationstore::GenerationTaskWriteState> state);

  // --- Conversations --------------------------------------------------------------------

  [[nodiscard]] Error UpsertConversation(const Context& ctx,
                                         const GenerationConversationRecord& record) const;
  // Each with its task count and latest prompt; a blank scope or kind filters nothing.
  [[nodiscard]] Result<std::vector<GenerationConversationRecord>> ListConversations(
      const Context& ctx, std::string_view scope_id, std::string_view kind) const;
  [[nodiscard]] Result<std::optional<GenerationConversationRecord>> GetConversation(
      const Context& ctx, std::string_view id) const;
  // Deletes the conversation with its tasks; open preparations of its tasks are cancelled.
  [[nodiscard]] Result<bool> DeleteConversation(const Context& ctx, std::string_view id) const;
  // Creates the task's conversation row when it names one that does not exist yet. Called
  // by the write path, which holds the lock, on the repository of its transaction.
  [[nodiscard]] Error EnsureTaskConversationLocked(const Context& ctx, const Repo& repo,
                                                   const GenerationTaskRecord& task) const;

  // --- Asset catalogs -------------------------------------------------------------------

  // The project's own catalog, or null (also without a resolver).
  [[nodiscard]] Result<std::shared_ptr<CatalogService>> CatalogForProject(
      std::string_view project_id) const;
  // A resolver is set and the project is not a database project.
  [[nodiscard]] bool UsesCatalog(const Context& ctx, std::string_view project_id) const;
  // Takes the project's scope gate (which replays its journal) and lets it go.
  [[nodiscard]] Error RecoverCatalogMutations(const Context& ctx,
                                              std::string_view project_id) const;
  // Replays the project's pending journal in stored order; the caller holds its gate.
  [[nodiscard]] Error RecoverCatalogMutationsLocked(const Context& ctx,
                                                    std::string_view project_id) const;
  // The "task-uses" links of a task: (mutation id, links).
  [[nodiscard]] Result<std::pair<std::string, std::vector<domain::CatalogLink>>>
  CatalogTaskMutation(const GenerationTaskRecord& task) const;
  [[nodiscard]] Error SyncCatalogReferences(CatalogService& catalog,
                                            const GenerationTaskRecord& task) const;
  [[nodiscard]] Error SyncCatalogOutputs(CatalogService& catalog,
                                         const GenerationTaskRecord& task) const;
  // Calls the listeners of each event whose task still has that status and execution.
  void PublishCatalogEvents(const std::vector<GenerationCatalogEvent>& events) const;
  GenerationCatalogCoordinator& catalog_gates() const { return shared_->gates; }

  // Gate operations; each unlock lets the gates go and publishes their events. Without a
  // resolver LockCatalogMutation takes the store lock exclusively instead.
  using Unlock = std::function<void()>;
  [[nodiscard]] Result<Unlock> LockCatalogMutation(const Context& ctx,
                                                   const std::vector<std::string>& ids) const;
  [[nodiscard]] Result<Unlock> LockCatalogRecordContext(
      const Context& ctx, std::string_view project_id, std::string extra_key,
      const std::function<Result<std::string>()>& scope_reader) const;
  [[nodiscard]] Result<Unlock> LockTaskCatalogMutation(std::string_view task_id) const;
  // For a selection request: the gates of its task (the first of its source task id and task
  // id) and project, or of the project alone when it names no task.
  [[nodiscard]] Result<Unlock> LockRequestedCatalogMutationContext(const Context& ctx,
                                                                   std::string_view project_id,
                                                                   std::string_view source_task_id,
                                                                   std::string_view task_id) const;
  // The task's cleaned project; "" for a task that is not there.
  [[nodiscard]] Result<std::string> TaskCatalogScope(std::string_view task_id) const;

  // --- Copying task assets into the project ----------------------------------------------

  [[nodiscard]] Error LocalizeCatalogTask(const Context& ctx, GenerationTaskRecord* task) const;
  [[nodiscard]] Error LocalizeDatabaseTask(const Context& ctx, GenerationTaskRecord* task) const;

  // --- Rows and selections; the caller holds the lock or a gate, or runs them on the
  // repository view of a transaction ------------------------------------------------------

  [[nodiscard]] Error SyncNormalizedTaskReferenceRowsLocked(const Context& ctx,
                                                            const GenerationTaskRecord& task) const;
  [[nodiscard]] Error SyncNormalizedTaskAssetRowsLocked(const Context& ctx,
                                                        const GenerationTaskRecord& task) const;
  // A slot keeps its stored selection row even when its computed id changed.
  [[nodiscard]] Error UpsertProjectSelectedAssetRowsLocked(
      const Context& ctx, const std::vector<SelectedRow>& rows) const;
  // The id of the stored row the same task slot owns; "" for none.
  [[nodiscard]] Result<std::string> ActiveProjectSelectedAssetIDForTaskSlotLocked(
      const Context& ctx, const SelectedRow& row) const;
  // Removes the other selections of the candidate's resource and media kind and clears
  // the selected flag of their source slots.
  [[nodiscard]] Error ClearProjectSelectedAssetRowsForResourceKindLocked(
      const Context& ctx, std::string_view media_kind, const SelectedRow& candidate) const;
  [[nodiscard]] Error SetTaskAssetSelectedLocked(const Context& ctx, std::string_view task_id,
                                                 int64_t slot, bool selected,
                                                 std::string_view title,
                                                 std::string_view resource_type) const;
  // Selects the first matching asset of a completed task; the caller stores the record.
  [[nodiscard]] Error ApplyDefaultSelectedAssetLocked(const Context& ctx,
                                                      GenerationTaskRecord* task) const;

  // Selections in project catalogs (rows directly when the project has no catalog).
  [[nodiscard]] Error WriteSelectedCatalogRow(const Context& ctx, bool keep_label,
                                              const SelectedRow& row) const;
  [[nodiscard]] Result<bool> DeleteSelectedCatalogRow(const Context& ctx,
                                                      std::string_view id) const;
  [[nodiscard]] Result<bool> DeleteSelectedCatalogSlot(const Context& ctx,
                                                       std::string_view project_id,
                                                       std::string_view resource_type,
                                                       std::string_view task_id,
                                                       int64_t slot) const;
  [[nodiscard]] Error WriteCatalogSelectionBatch(const Context& ctx, bool keep_label,
                                                 bool replace_same_kind,
                                                 std::string_view media_kind,
                                                 const SelectedRow& row) const;
  [[nodiscard]] Error UpdateCatalogTaskAsset(const Context& ctx, int64_t slot,
                                             const GenerationTaskRecord& task) const;

  // --- Narrow task changes -------------------------------------------------------------

  // Records whether the runtime took a queued task; only this change runs the terminal
  // listener, once, when it fails an active task.
  [[nodiscard]] Result<GenerationTaskRecord> SettlePluginAdmission(const Context& ctx,
                                                                   std::string_view task_id,
                                                                   std::string_view execution_id,
                                                                   bool not_submitted,
                                                                   bool cancelled) const;
  // Stores the notice only while the row still carries the record's execution.
  [[nodiscard]] Result<GenerationTaskRecord> UpdateExecutionNotice(
      const Context& ctx, const GenerationTaskRecord& record) const;
  // (record, found); a task that is not active is returned as stored.
  [[nodiscard]] Result<std::pair<GenerationTaskRecord, bool>> Cancel(
      std::string_view task_id) const;
  // Appends one window of a streamed text (piece seq) to the task, with its token counts
  // when usage is given, while the task is active and carries the execution; false when it
  // no longer does. Reads of the task see it at once, and it stays a piece of the task
  // after the task ends.
  [[nodiscard]] Result<bool> AppendStreamText(const Context& ctx, std::string_view task_id,
                                              std::string_view execution_id, int64_t seq,
                                              std::string_view text,
                                              const std::optional<GenerationUsage>& usage) const;
  // Only a terminal task; otherwise ErrTaskStillActive.
  [[nodiscard]] Result<bool> Delete(std::string_view task_id) const;
  [[nodiscard]] Error RecordError(std::string_view task_id, const Error& err) const;
  [[nodiscard]] Error RecordAttempt(std::string_view task_id, std::string_view action,
                                    std::string_view status, std::string_view message,
                                    const Error& err) const;

  // --- Attempt summaries ------------------------------------------------------------------

  // The newest attempts, at most limit (8 when limit is 0 or less).
  [[nodiscard]] Result<std::vector<GenerationTaskAttemptRecord>> ListAttempts(
      std::string_view task_id, int64_t limit) const;
  // (retry count, last attempt time).
  [[nodiscard]] Result<std::pair<int64_t, std::string>> AttemptStats(
      std::string_view task_id) const;
  [[nodiscard]] Error AttachAttemptSummary(GenerationTaskRecord* record) const;

  // --- Queries ----------------------------------------------------------------------------

  using ListOptions = repository::generationstore::GenerationTaskListOptions;
  [[nodiscard]] Result<std::pair<GenerationTaskRecord, bool>> Get(std::string_view task_id) const;
  [[nodiscard]] Result<std::vector<GenerationTaskRecord>> List(
      const std::optional<ListOptions>& options = std::nullopt) const;
  [[nodiscard]] Result<std::vector<GenerationTaskRecord>> ListByBatch(
      std::string_view batch_id) const;
  [[nodiscard]] Result<std::vector<GenerationTaskRecord>> ListByConversation(
      std::string_view kind, std::string_view conversation_id,
      const std::optional<ListOptions>& options = std::nullopt) const;
  [[nodiscard]] Result<std::vector<GenerationTaskRecord>> ListByProject(
      std::string_view kind, std::string_view project_id,
      const std::optional<ListOptions>& options = std::nullopt) const;
  [[nodiscard]] Result<std::vector<GenerationTaskRecord>> ListAllConversationTasks(
      std::string_view conversation_id) const;
  // The tasks whose execution the pending-generation worker projects next (10 when limit is
  // 0 or less, at most 100). Tasks listed before go behind those not listed for longer, so
  // tasks whose projection changes nothing cannot hold the head of the list.
  [[nodiscard]] Result<std::vector<GenerationTaskRecord>> ListPending(int64_t limit) const;
  [[nodiscard]] Result<std::vector<GenerationTaskRecord>> ListTasksByProviderAndStatuses(
      std::string_view provider, const std::vector<std::string>& statuses, int64_t limit) const;
  [[nodiscard]] Result<int64_t> CountActive(const Context& ctx) const;
  [[nodiscard]] Result<std::vector<repository::generationstore::GenerationSectionAssetCount>>
  CountGeneratedAssetsBySection(std::string_view project_id, std::string_view kind) const;
  [[nodiscard]] Result<std::vector<SelectedGenerationAssetRecord>> ListProjectSelectedAssets(
      std::string_view project_id) const;
  [[nodiscard]] Result<std::vector<SelectedGenerationAssetRecord>> ListProjectResourceAssets(
      std::string_view project_id) const;

  // --- One asset slot ---------------------------------------------------------------------

  // (record, found); a missing or deleted slot is not found. Slot numbers never shift.
  [[nodiscard]] Result<std::pair<GenerationTaskRecord, bool>> UpdateAsset(
      std::string_view task_id, int64_t slot, std::optional<bool> selected,
      std::optional<std::string> title, std::string_view resource_type) const;
  // Only in a terminal task; deleting a deleted slot returns the record unchanged.
  [[nodiscard]] Result<std::pair<GenerationTaskRecord, bool>> DeleteAsset(std::string_view task_id,
                                                                          int64_t slot) const;

  // --- Selection requests -----------------------------------------------------------------

  // (client record, stored); false without an error when there was nothing to select. A
  // source task of another project is "catalog conflict".
  [[nodiscard]] Result<std::pair<SelectedGenerationAssetRecord, bool>> UpsertSelectedAssetContext(
      const Context& ctx, std::string_view project_id,
      const UpdateSelectedGenerationAssetRequest& request) const;
  [[nodiscard]] Result<std::pair<SelectedGenerationAssetRecord, bool>> UpsertSelectedAsset(
      std::string_view project_id, const UpdateSelectedGenerationAssetRequest& request) const;
  // Removing what is not there (or belongs to another project) is false, not an error.
  [[nodiscard]] Result<bool> DeleteSelectedAsset(std::string_view project_id,
                                                 std::string_view selection_id) const;
  [[nodiscard]] Result<bool> DeleteSelectedAssetByRequest(
      std::string_view project_id, const UpdateSelectedGenerationAssetRequest& request) const;

  std::shared_mutex& mutex() const { return shared_->mu; }

 private:
  using Preparation = std::shared_ptr<GenerationTaskPreparation>;
  struct Shared {
    std::shared_mutex mu;
    std::map<std::string, Preparation> preparations;
    IDGenerator id_generator;
    std::string workspace_dir;
    TaskListener on_started, on_completed, on_terminal;
    ScopeResolver catalog;
    DatabaseProjectPredicate database_project;
    GenerationCatalogCoordinator gates;
    // When ListPending last handed out each task of its window (a poll counter).
    std::mutex pending_mu;
    std::map<std::string, uint64_t> pending_listed;
    uint64_t pending_polls = 0;
  };
  using Lock = std::unique_lock<std::shared_mutex>;
  // The steps of UpsertTask under the lock (task_write.cc).
  class TaskUpsert;

  Error AttachConversationSummary(const Context& ctx, GenerationConversationRecord* record) const;
  // A view on a transaction's repository, without catalog wiring: every write goes to rows.
  Service RepositoryView(Repo& tx) const;
  bool HasCatalogResolver() const { return !repository_only_ && shared_->catalog != nullptr; }

  Result<Preparation> BeginTaskPreparationLocked(Lock& lock, const Context& ctx,
                                                 const GenerationTaskRecord& task,
                                                 bool is_new) const;
  void FinishTaskPreparationLocked(const Preparation& preparation) const;
  bool PreparationCurrentLocked(const Preparation& preparation) const;
  // Releases lock, takes the gates of the projects and the task, runs body, lets the gates
  // go and re-takes the lock; the gates' events are appended to events.
  Error WithCatalogMutationLocked(Lock& lock, const Context& ctx,
                                  const std::vector<std::string>& project_ids,
                                  std::string_view task_id,
                                  std::vector<GenerationCatalogEvent>* events,
                                  const std::function<Error()>& body) const;
  Result<std::optional<GenerationCatalogEvent>> CatalogTransitionEvent(
      const std::optional<repository::generationstore::GenerationCatalogTaskTransition>& transition)
      const;
  Result<domain::CatalogLink> DurableSelectedLink(CatalogService& catalog, bool keep_label,
                                                  const SelectedRow& row) const;
  // The not-removed output links of a task slot, with their selected flag set to selected.
  Error CollectSlotOutputLinks(CatalogService& catalog, std::string_view task_id, int64_t slot,
                               bool selected, std::vector<domain::CatalogLink>* out) const;
  Unlock MakeGateUnlock(CatalogGateRelease release) const;
  // With the store lock held: waits (the lock released meanwhile) while a committed write of
  // the task is still running, then cancels the task's uncommitted write, if any.
  void WaitCommittedTaskPreparationLocked(Lock& lock, std::string_view task_id) const;
  void InvalidateTaskPreparationLocked(std::string_view task_id) const;
  Error AttachAttemptSummaries(std::vector<GenerationTaskRecord>* records) const;
  Result<std::vector<GenerationTaskRecord>> ListWithSummaries(
      const std::function<Result<std::vector<repository::generationstore::GenerationTaskModel>>()>&
          read) const;
  Result<std::pair<GenerationTaskRecord, bool>> UpdateAssetRecord(
      std::string_view task_id, int64_t slot, std::optional<bool> selected,
      std::optional<std::string> title, std::string_view resource_type) const;
  Result<std::pair<GenerationTaskRecord, bool>> DeleteAssetRecord(std::string_view task_id,
                                                                  int64_t slot) const;
  Error SyncProjectSelectedAssetRowForTaskAssetLocked(const Context& ctx, int64_t slot,
                                                      const GenerationTaskRecord& task) const;
  Error ReplaceTaskDerivedResourceSelectionLocked(const Context& ctx, std::string_view media_kind,
                                                  const SelectedRow& row) const;
  // A selection request resolved against its source task: (row, media kind), or none.
  struct ResolvedSelection {
    SelectedRow row;
    std::string media_kind;
  };
  struct SelectionSnapshot;
  Result<std::pair<SelectedRow, bool>> UpsertSelectedAssetRecordContext(
      const Context& ctx, std::string_view project_id,
      const UpdateSelectedGenerationAssetRequest& request) const;
  Result<std::optional<ResolvedSelection>> ResolveRequestedSelectionLocked(
      const Context& ctx, std::string_view project_id,
      const UpdateSelectedGenerationAssetRequest& request) const;
  Result<std::pair<SelectedRow, bool>> CommitRequestedSelectionLocked(
      const Context& ctx, std::string_view media_kind, SelectedRow row,
      const UpdateSelectedGenerationAssetRequest& request) const;
  Result<std::optional<SelectionSnapshot>> RequestedSelectionSnapshotLocked(
      const Context& ctx, std::string_view project_id,
      const UpdateSelectedGenerationAssetRequest& request) const;
  Result<std::pair<SelectedRow, bool>> UpsertCatalogSelectedAsset(
      const Context& ctx, std::string_view project_id,
      const UpdateSelectedGenerationAssetRequest& request) const;
  Error HydrateProjectSelectedAssetModelFromTaskLocked(const Context& ctx, SelectedRow* row,
                                                       std::string_view task_id,
                                                       int64_t slot) const;
  Error DeleteProjectSelectedAssetRowForTaskAssetLocked(const Context& ctx, int64_t slot,
                                                        const GenerationTaskRecord& task) const;
  // With the store lock held: the gates of every project the conversation's tasks and open
  // preparations belong to, taken with the lock released.
  Result<Unlock> LockConversationCatalogsLocked(Lock& lock, std::string_view conversation_id) const;
  Result<std::vector<std::string>> ConversationProjectsLocked(
      std::string_view conversation_id) const;

  std::string account_id_;
  std::shared_ptr<Media> catalog_media_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Repo> repo_;
  Error init_err_;
  bool repository_only_ = false;
};

}  // namespace pluvo::service::generation::tasks
