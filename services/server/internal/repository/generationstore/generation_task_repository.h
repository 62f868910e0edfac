// GenerationTaskRepository: the generation task rows and the rows that hang off a task
// (asset slots, tombstones of removed slots, references, attempts), the project selected
// assets and the journal of catalog link changes, on SQLite or PostgreSQL. The unscoped
// value sees every row; ForAccount gives a copy that sees and writes only one account's
// rows, where another account's record answers like a missing one.
//
//   GenerationTaskRepository repo = workspace.generation_tasks->ForAccount(account);
//   PLUVO_ASSIGN_OR_RETURN(auto state, repo.ReadGenerationTaskWriteState(ctx, id, conv));
//   PLUVO_ASSIGN_OR_RETURN(bool wrote, repo.WithGenerationTaskWrite(
//       ctx, id, state.task() ? &*state.task() : nullptr, conv, nullptr,
//       [&](GenerationTaskRepository& tx) { return tx.UpsertGenerationTask(ctx, &next); }));
//   if (!wrote) { /* the task moved since the snapshot: read again and decide again */ }
//
// Writes that find nothing to do report false without an error. Errors of the database are
// wrapped with a phrase ending in ": %w"; the record-not-found error of the data layer comes
// back unwrapped where a caller tests it. The value is small, copied freely and never
// changed; copies share the database handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/repository/generationstore/catalog_mutation.h"
#include "services/server/internal/repository/generationstore/generation_task_write_state.h"
#include "services/server/internal/repository/generationstore/models.h"

namespace pluvo::repository::generationstore {

// The message of an asset or reference row whose asset is missing, not ready, of another
// owner or not linked to the task's database project.
inline constexpr std::string_view kTaskAssetUnavailableMessage =
    "素材不存在、已删除或未关联当前项目";
// The same for the asset of a project selection.
inline constexpr std::string_view kSelectedAssetUnavailableMessage =
    "选用素材不存在、已删除或未关联当前项目";
// Those two refusals, classified as what the request named and is not there (404).
Error ErrTaskAssetUnavailable();
Error ErrSelectedAssetUnavailable();

// The upsert of a conversation whose stored owner, scope kind, context or project differs.
const Error& ErrConversationOwnershipImmutable();

// Attempts of a guarded task write, and the wait before attempt n + 1 (n times this).
inline constexpr int kTaskWriteAttempts = 8;
inline constexpr auto kTaskWriteBackoffStep = std::chrono::milliseconds(5);

class GenerationTaskRepository {
 public:
  using WriteFunc = std::function<Error(GenerationTaskRepository& tx)>;

  explicit GenerationTaskRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}

  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }
  const std::string& account_id() const { return account_id_; }
  bool account_scoped() const { return account_scoped_; }

  // A copy that sees only the trimmed account's rows (none at all for an empty account).
  [[nodiscard]] GenerationTaskRepository ForAccount(std::string_view account_id) const;

  // --- Ownership checks -------------------------------------------------------------

  // Pass for the unscoped value, an empty id or an id no row has; the record-not-found
  // error when the id names another account's task (or conversation).
  [[nodiscard]] Error CheckTaskIdentity(const Context& ctx, std::string_view id) const;
  [[nodiscard]] Error CheckConversationIdentity(const Context& ctx, std::string_view id) const;
  // The task that carries the execution id (owner, id and project only), its owner's
  // project checked.
  [[nodiscard]] Result<GenerationTaskModel> ExecutionOwner(const Context& ctx,
                                                           std::string_view execution_id) const;
  // The project check every write bound to a project makes: passes for the unscoped value.
  [[nodiscard]] Error RequireProject(const Context& ctx, sqldb::Handle& db,
                                     std::string_view project_id) const;

  // --- Task reads and counts --------------------------------------------------------

  [[nodiscard]] Result<std::vector<GenerationTaskModel>> ListGenerationTasks(
      const Context& ctx, const GenerationTaskListOptions& options = {}) const;
  // A kind without a conversation lists the tasks of that kind that have none.
  [[nodiscard]] Result<std::vector<GenerationTaskModel>> ListGenerationTasksByConversation(
      const Context& ctx, std::string_view kind, std::string_view conversation_id,
      const GenerationTaskListOptions& options = {}) const;
  [[nodiscard]] Result<std::vector<GenerationTaskModel>> ListGenerationTasksByProject(
      const Context& ctx, std::string_view kind, std::string_view project_id,
      const GenerationTaskListOptions& options = {}) const;
  [[nodiscard]] Result<std::vector<GenerationTaskModel>> ListGenerationTasksByBatch(
      const Context& ctx, std::string_view batch_id) const;
  [[nodiscard]] Result<std::vector<GenerationTaskModel>> ListAllGenerationTasks(
      const Context& ctx) const;
  [[nodiscard]] Result<std::vector<GenerationTaskModel>> ListAllGenerationTasksByConversation(
      const Context& ctx, std::string_view conversation_id) const;
  // Active tasks the pending-generation worker projects, oldest change first.
  [[nodiscard]] Result<std::vector<GenerationTaskModel>> ListGenerationTasksForProjection(
      const Context& ctx, int64_t limit) const;
  [[nodiscard]] Result<std::vector<GenerationTaskModel>> ListPendingGenerationTasks(
      const Context& ctx, std::string_view kind, const std::vector<std::string>& statuses,
      int64_t limit) const;
  [[nodiscard]] Result<std::vector<GenerationTaskModel>> ListCompletedGenerationTasksWithoutAssets(
      const Context& ctx, std::string_view kind, int64_t limit) const;
  [[nodiscard]] Result<std::vector<GenerationTaskModel>> ListGenerationTasksByKindRoutesAndStatuses(
      const Context& ctx, std::string_view kind, const std::vector<std::string>& route_ids,
      const std::vector<std::string>& statuses, int64_t limit) const;
  // Oldest creation first; a limit above 0 caps at 500, none otherwise.
  [[nodiscard]] Result<std::vector<GenerationTaskModel>> ListGenerationTasksByProviderAndStatuses(
      const Context& ctx, std::string_view provider, const std::vector<std::string>& statuses,
      int64_t limit) const;
  // The record-not-found error itself when there is no visible task.
  [[nodiscard]] Result<GenerationTaskModel> GetGenerationTask(const Context& ctx,
                                                              std::string_view id) const;
  [[nodiscard]] Result<bool> GenerationTaskExists(const Context& ctx, std::string_view id) const;
  // The status as stored; the record-not-found error when there is no visible task.
  [[nodiscard]] Result<std::string> GetGenerationTaskStatus(const Context& ctx,
                                                            std::string_view id) const;
  // Statuses compared trimmed and lower-cased.
  [[nodiscard]] Result<int64_t> CountGenerationTasksByStatuses(
      const Context& ctx, const std::vector<std::string>& statuses) const;
  // Stored asset slots of completed tasks of the kind, per document section.
  [[nodiscard]] Result<std::vector<GenerationSectionAssetCount>>
  CountGeneratedAssetsByProjectSection(const Context& ctx, std::string_view project_id,
                                       std::string_view kind) const;

  // --- Conversations ---------------------------------------------------------------------

  // Inserts the row, or updates kind, title and updated_at of a stored row with the same
  // owner, scope kind, context and project. A stored row of another owner or scope fails
  // with ErrConversationOwnershipImmutable; in account scope the row's owner is the
  // account and its project must be one of the account's.
  [[nodiscard]] Error UpsertGenerationConversation(const Context& ctx,
                                                   GenerationConversationModel row) const;
  // Newest change first; a blank scope or kind filters nothing.
  [[nodiscard]] Result<std::vector<GenerationConversationModel>> ListGenerationConversations(
      const Context& ctx, std::string_view scope_id, std::string_view kind) const;
  // The record-not-found error itself when there is no visible row.
  [[nodiscard]] Result<GenerationConversationModel> GetGenerationConversation(
      const Context& ctx, std::string_view id) const;
  // Deletes the conversation with its tasks, their slots, tombstones and attempts, and
  // marks their project selections deleted, in one transaction.
  [[nodiscard]] Result<bool> DeleteGenerationConversation(const Context& ctx,
                                                          std::string_view id) const;
  // A blank conversation with a kind counts the kind's tasks without a conversation.
  [[nodiscard]] Result<int64_t> CountGenerationTasksByConversation(
      const Context& ctx, std::string_view kind, std::string_view conversation_id) const;
  // The most recently changed task, or the record-not-found error itself.
  [[nodiscard]] Result<GenerationTaskModel> LatestGenerationTaskByConversation(
      const Context& ctx, std::string_view kind, std::string_view conversation_id) const;

  // --- Task row changes -------------------------------------------------------------

  // Cancels the task only while its status is one of the active ones.
  [[nodiscard]] Result<bool> CancelActiveGenerationTask(const Context& ctx, std::string_view id,
                                                        const std::vector<std::string>& active,
                                                        std::string_view message,
                                                        const Time& at) const;
  [[nodiscard]] Result<int64_t> UpdateGenerationTaskProjectID(
      const Context& ctx, std::string_view old_project_id, std::string_view new_project_id) const;
  // False without an error for an unknown task or another account's.
  [[nodiscard]] Result<bool> DeleteGenerationTask(const Context& ctx, std::string_view id) const;

  // --- Streamed text -----------------------------------------------------------------

  // Appends one window of a streamed text as piece seq of the task, and replaces its token
  // counts when usage is given, in one transaction that first checks the task is still the
  // visible one running that execution with one of the active statuses; false without an
  // error (nothing written) otherwise. Every read of the task gives its row text followed by
  // its pieces in order; a whole-row upsert of the task, which carries the text a reader
  // saw, removes them, and a cancel folds them into the row.
  [[nodiscard]] Result<bool> AppendGenerationTaskStreamPiece(
      const Context& ctx, std::string_view id, std::string_view execution_id,
      const std::vector<std::string>& active, int64_t seq, std::string_view text,
      const std::optional<GenerationTaskUsageUpdate>& usage) const;

  // --- The guarded write --------------------------------------------------------------

  [[nodiscard]] Result<GenerationTaskWriteState> ReadGenerationTaskWriteState(
      const Context& ctx, std::string_view id, std::string_view conversation_id) const;
  // The state a write function left, read inside its transaction after its writes. The
  // task's text is not read back: it is written_text, the text the function just stored,
  // which a large streamed text would otherwise copy once more.
  [[nodiscard]] Result<GenerationTaskWriteState> ReadWrittenGenerationTaskState(
      const Context& ctx, std::string_view id, std::string_view conversation_id,
      std::string written_text) const;
  // Runs fn in one transaction when the stored task still equals expected (both absent
  // counts as equal) and, when expected_conversation is given, the stored conversation
  // is the same one (same creation instant). False without an error when either moved.
  // A busy database, a serialization failure or a deadlock runs the whole attempt again,
  // up to kTaskWriteAttempts in all, waiting 5, 10, ... 35 ms in between; the last error
  // is returned. fn may run more than once and must keep no effects outside the database.
  [[nodiscard]] Result<bool> WithGenerationTaskWrite(
      const Context& ctx, std::string_view id, const GenerationTaskModel* expected,
      std::string_view conversation_id, const GenerationConversationModel* expected_conversation,
      const WriteFunc& fn) const;

  // Writes the task row only, never its child rows. The owner is stamped in account scope;
  // an id stored under another owner gives the record-not-found error and changes nothing.
  // batch ids, resource type, source references and creation time keep their first value,
  // and a stored non-blank source section version is never replaced.
  [[nodiscard]] Error UpsertGenerationTask(const Context& ctx, GenerationTaskModel* task) const;
  [[nodiscard]] Error UpdateGenerationTaskAdmission(
      const Context& ctx, std::string_view id, const GenerationTaskAdmissionUpdate& update) const;
  [[nodiscard]] Error UpdateGenerationTaskNotice(const Context& ctx, std::string_view id,
                                                 const GenerationTaskNotice& notice) const;
  // Marks the task changed by its assets or selections; false when no row changed.
  [[nodiscard]] Result<bool> UpdateGenerationTaskAssets(const Context& ctx, std::string_view id,
                                                        std::string_view resource_type,
                                                        std::string_view updated_at) const;
  [[nodiscard]] Error RecordGenerationTaskError(const Context& ctx, std::string_view id,
                                                std::string_view error, std::string_view code,
                                                std::string_view type, bool retryable,
                                                std::string_view updated_at) const;

  // --- Child rows ---------------------------------------------------------------------

  [[nodiscard]] Error ReplaceGenerationTaskAssetRows(
      const Context& ctx, std::string_view task_id,
      const std::vector<GenerationTaskAssetModel>& rows) const;
  // Negative slots are dropped; repeated slots store one tombstone.
  [[nodiscard]] Error ReplaceGenerationTaskDeletedSlotRows(
      const Context& ctx, std::string_view task_id,
      const std::vector<GenerationTaskDeletedSlotModel>& rows) const;
  // Removes the slot's asset and keeps a tombstone; false for an unknown task.
  [[nodiscard]] Result<bool> DeleteGenerationTaskAssetSlot(const Context& ctx,
                                                           std::string_view task_id,
                                                           int64_t slot) const;
  // References with neither asset nor URL are dropped.
  [[nodiscard]] Error ReplaceGenerationTaskReferenceRows(
      const Context& ctx, std::string_view task_id,
      const std::vector<GenerationTaskReferenceModel>& rows) const;
  [[nodiscard]] Error CreateGenerationTaskAttempt(const Context& ctx,
                                                  GenerationTaskAttemptModel attempt) const;
  // Newest first, at most limit rows.
  [[nodiscard]] Result<std::vector<GenerationTaskAttemptModel>> ListGenerationTaskAttempts(
      const Context& ctx, std::string_view task_id, int64_t limit) const;
  [[nodiscard]] Result<std::vector<GenerationTaskAttemptModel>> ListAllGenerationTaskAttempts(
      const Context& ctx, std::string_view task_id) const;

  // --- Project selected assets ----------------------------------------------------------

  // Runs fn with a repository bound to one transaction.
  [[nodiscard]] Error WithSelectionWrite(const Context& ctx, const WriteFunc& fn) const;
  // Oldest first, each with its library asset and that asset's project.
  [[nodiscard]] Result<std::vector<ProjectSelectedAssetModel>> ListProjectSelectedAssets(
      const Context& ctx, std::string_view project_id) const;
  [[nodiscard]] Result<ProjectSelectedAssetModel> GetProjectSelectedAsset(
      const Context& ctx, std::string_view id) const;
  [[nodiscard]] Result<bool> HasProjectSelectedAssetForResource(const Context& ctx,
                                                                std::string_view project_id,
                                                                std::string_view resource_type,
                                                                std::string_view resource_id,
                                                                std::string_view source_document_id,
                                                                std::string_view media_kind) const;
  // The one upsert of a selection; overwrite_label says whether a stored label is
  // replaced. A blank id or asset id writes nothing.
  [[nodiscard]] Error UpsertProjectSelectedAsset(const Context& ctx, ProjectSelectedAssetModel row,
                                                 bool overwrite_label) const;
  [[nodiscard]] Error UpsertProjectSelectedAsset(const Context& ctx,
                                                 ProjectSelectedAssetModel row) const {
    return UpsertProjectSelectedAsset(ctx, std::move(row), true);
  }
  [[nodiscard]] Error UpsertProjectSelectedAssetPreservingLabel(
      const Context& ctx, ProjectSelectedAssetModel row) const {
    return UpsertProjectSelectedAsset(ctx, std::move(row), false);
  }
  [[nodiscard]] Result<bool> DeleteProjectSelectedAsset(const Context& ctx,
                                                        std::string_view id) const;
  [[nodiscard]] Result<bool> DeleteProjectSelectedAssetByTaskSlot(const Context& ctx,
                                                                  std::string_view project_id,
                                                                  std::string_view resource_type,
                                                                  std::string_view task_id,
                                                                  int64_t slot) const;
  [[nodiscard]] Error ReplaceProjectSelectedAssetRowsForTask(
      const Context& ctx, std::string_view task_id,
      const std::vector<ProjectSelectedAssetModel>& rows) const;

  // --- The catalog journal --------------------------------------------------------------

  // Touches the task (when an id is given) and writes the journal row in one commit; a
  // task that is not there fails with "catalog record not found".
  [[nodiscard]] Error CommitCatalogSelection(
      const Context& ctx, std::string_view task_id, std::string_view resource_type,
      std::string_view updated_at, std::string_view mutation_id, std::string_view project_id,
      const std::vector<domain::CatalogLink>& links,
      const std::optional<GenerationCatalogTaskTransition>& transition) const;
  // The task upsert, its tombstones and the journal row in one commit.
  [[nodiscard]] Error UpsertGenerationTaskWithCatalogMutation(
      const Context& ctx, const std::vector<GenerationTaskDeletedSlotModel>& deleted_slots,
      std::string_view mutation_id, std::string_view project_id,
      const std::vector<domain::CatalogLink>& links,
      const std::optional<GenerationCatalogTaskTransition>& transition,
      GenerationTaskModel* task) const;
  // The project's journal in creation order (ids among equal times); a row that does not
  // match its own payload fails the whole read with "catalog conflict".
  [[nodiscard]] Result<std::vector<GenerationCatalogMutation>> PendingCatalogMutations(
      const Context& ctx, std::string_view project_id) const;
  // Deleting a row that is not there is no error.
  [[nodiscard]] Error CompleteCatalogMutation(const Context& ctx, std::string_view id) const;

 private:
  // A copy on a transaction handle; valid only while that transaction is open.
  GenerationTaskRepository Bind(sqldb::Handle& tx) const;
  // The copy a check of another owner runs as.
  GenerationTaskRepository AsOwner(std::string_view owner) const;

  Error RequireTask(const Context& ctx, sqldb::Handle& db, std::string_view task_id) const;
  Error BindTaskOwner(const Context& ctx, sqldb::Handle& db, GenerationTaskModel* task) const;
  Error RequireTaskLibraryAssets(const Context& ctx, sqldb::Handle& db, std::string_view task_id,
                                 const std::vector<std::string>& asset_ids) const;
  Error CheckIdentity(const Context& ctx, std::string_view table, std::string_view id) const;

  // " AND <task filter>" when scoped.
  void AppendTaskScope(std::string* sql, sqldb::Args* args) const;
  void AppendConversationScope(std::string* sql, sqldb::Args* args) const;
  void AppendProjectScope(std::string* sql, sqldb::Args* args) const;
  // The kind and conversation conditions of the conversation summaries.
  std::string ConversationTaskFilter(std::string_view kind, std::string_view conversation_id,
                                     sqldb::Args* args) const;

  // Task rows matching where (which follows "WHERE"), with their child rows; the task
  // filter is added when scoped. tail holds the order and limit, tail_args their values;
  // columns, when given, replaces the full column list.
  Result<std::vector<GenerationTaskModel>> QueryTasks(const Context& ctx, std::string where,
                                                      sqldb::Args args, std::string_view tail,
                                                      sqldb::Args tail_args,
                                                      bool with_library_assets,
                                                      std::string_view columns = {}) const;
  Result<GenerationTaskWriteState> ReadWriteStateOn(const Context& ctx, sqldb::Handle& db,
                                                    std::string_view id,
                                                    std::string_view conversation_id,
                                                    std::string* written_text = nullptr) const;
  Result<bool> WriteOnce(const Context& ctx, std::string_view id,
                         const GenerationTaskModel* expected, std::string_view conversation_id,
                         const GenerationConversationModel* expected_conversation,
                         const WriteFunc& fn) const;
  Error InsertCatalogMutationRow(const Context& ctx, sqldb::Handle& db,
                                 std::string_view mutation_id, std::string_view project_id,
                                 const std::string& payload) const;

  std::shared_ptr<sqldb::Handle> db_;
  std::string account_id_;
  bool account_scoped_ = false;
};

}  // namespace pluvo::repository::generationstore
