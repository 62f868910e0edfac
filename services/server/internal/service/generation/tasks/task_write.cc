// The single write path of generation tasks and its preparations.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <tuple>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/generation/tasks/asset_rows.h"
#include "services/server/internal/service/generation/tasks/selection_rules.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::generationstore::GenerationConversationModel;
using repository::generationstore::GenerationTaskModel;
using repository::generationstore::GenerationTaskWriteState;

// The output text is kept apart from the rest of the encoded record: it grows with every
// streamed piece, and comparing it raw is far cheaper than encoding it on every write.
struct WriteSnapshot {
  std::string id;
  std::string encoded;  // the reduced record with its text left blank
  std::string text;
  bool skip_default_selection = false;
};
const ContextKey<WriteSnapshot> kWriteSnapshotKey;

struct WriteReceiptSlot {
  std::string id;
  std::shared_ptr<TaskWriteReceipt> receipt;
};
const ContextKey<WriteReceiptSlot> kWriteReceiptKey;

using KnownWriteState = std::shared_ptr<const GenerationTaskWriteState>;
const ContextKey<KnownWriteState> kKnownWriteStateKey;

// The receipt this write of task id should fill, or none.
TaskWriteReceipt* ReceiptFor(const Context& ctx, std::string_view id) {
  const WriteReceiptSlot* slot = ctx.Value(kWriteReceiptKey);
  if (slot == nullptr || !slot->receipt || slot->id != strings::TrimSpace(id)) return nullptr;
  return slot->receipt.get();
}

// The state the caller knows for this task and conversation, or none.
KnownWriteState KnownStateFor(const Context& ctx, std::string_view id,
                              std::string_view conversation_id) {
  const KnownWriteState* known = ctx.Value(kKnownWriteStateKey);
  if (known == nullptr || !*known) return nullptr;
  if ((*known)->id() != strings::TrimSpace(id) ||
      (*known)->conversation_id() != strings::TrimSpace(conversation_id)) {
    return nullptr;
  }
  return *known;
}

std::string TaskNowText() { return domain::StringFromTime(Time::Now()); }

// The task as a writer decides on it, without its text: what the attempt summary and the
// asset details add does not count.
Result<std::string> EncodeReducedWithoutText(GenerationTaskRecord task) {
  task.text.clear();
  task.duration_ms = 0;
  task.attempts.clear();
  task.retry_count = 0;
  task.last_attempt_at.clear();
  for (GenerationAsset& asset : task.assets) {
    asset = GenerationAsset{.asset_id = asset.asset_id,
                            .task_id = asset.task_id,
                            .slot_index = asset.slot_index,
                            .selected = asset.selected};
  }
  return json::MarshalChecked(task);
}

// Params without the execution id, which lives in its own column.
Result<std::string> MarshalStoredTaskParams(const GenerationParams& params) {
  GenerationParams stored = params;
  stored.erase(std::string(kPluginExecutionParam));
  return json::MarshalChecked(stored, json::kSortKeys);
}

Result<std::string> MarshalSourceRefs(const json::Value& refs) {
  if (refs.is_null()) return std::string("[]");
  return json::MarshalChecked(refs);
}

std::optional<std::string> Optional(std::string_view text) {
  std::string trimmed = strings::TrimSpaceCopy(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

GenerationTaskModel RowFromRecord(const GenerationTaskRecord& r, std::string params_json,
                                  std::string source_refs_json) {
  GenerationTaskModel row;
  row.owner_account_id = r.owner_account_id;
  row.id = r.id;
  row.execution_id = ExecutionID(r);
  row.batch_id = strings::TrimSpaceCopy(r.batch_id);
  row.batch_item_id = strings::TrimSpaceCopy(r.batch_item_id);
  row.batch_index = r.batch_index;
  row.provider_task_id = r.provider_task_id;
  row.conversation_id = Optional(r.conversation_id);
  row.project_id = Optional(domain::CleanProjectID(r.project_id));
  row.document_id = Optional(r.document_id);
  row.section_id = Optional(r.section_id);
  row.source_section_version_id = Optional(r.source_section_version_id);
  row.capability_id = Optional(r.capability_id);
  row.resource_type = Optional(r.resource_type);
  row.skip_default_selection = r.skip_default_selection;
  row.kind = r.kind;
  row.route_id = r.route_id;
  row.family_id = r.family_id;
  row.version_id = r.version_id;
  row.provider = r.provider;
  row.model = r.model;
  row.prompt = r.prompt;
  row.source_refs_json = std::move(source_refs_json);
  row.params_json = std::move(params_json);
  row.status = strings::ToLowerASCII(strings::TrimSpace(r.status));
  row.message = r.message;
  row.text = r.text;
  row.input_tokens = r.usage.input_tokens;
  row.output_tokens = r.usage.output_tokens;
  row.total_tokens = r.usage.total_tokens;
  row.reasoning_tokens = r.usage.reasoning_tokens;
  row.cached_tokens = r.usage.cached_tokens;
  row.error = r.error;
  row.error_code = r.error_code;
  row.error_type = r.error_type;
  row.retryable = r.retryable;
  row.created_at = domain::TimeFromString(r.created_at);
  row.updated_at = domain::TimeFromString(r.updated_at);
  return row;
}

// The stored row and its child rows without the text, which can be large and is compared
// apart.
GenerationTaskModel ModelWithoutText(const GenerationTaskModel& stored) {
  GenerationTaskModel out;
  std::apply(
      [&](const auto&... field) {
        ((static_cast<const void*>(&(out.*(field.member))) == &out.text
              ? void()
              : void(out.*(field.member) = stored.*(field.member))),
         ...);
      },
      GenerationTaskModel::SqlColumns());
  out.references = stored.references;
  out.assets = stored.assets;
  out.deleted_slots = stored.deleted_slots;
  return out;
}

// True without a snapshot of this task; otherwise the stored row must still be the task
// the caller read.
Result<bool> MatchesTaskWriteSnapshot(const Context& ctx, std::string_view id,
                                      const GenerationTaskWriteState& state,
                                      std::string_view workspace_dir) {
  const WriteSnapshot* snapshot = ctx.Value(kWriteSnapshotKey);
  if (snapshot == nullptr || snapshot->id != id) return true;
  if (!state.Exists()) return false;
  PLUVO_ASSIGN_OR_RETURN(
      GenerationTaskRecord stored,
      GenerationTaskRecordFromModel(ModelWithoutText(*state.task()), workspace_dir));
  if (stored.skip_default_selection != snapshot->skip_default_selection) return false;
  const std::string& text = state.task()->text;
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, EncodeReducedWithoutText(std::move(stored)));
  if (encoded != snapshot->encoded) return false;
  // Different bytes can still encode alike (invalid UTF-8 is written as U+FFFD); the
  // encoded texts decide then, as they would inside the whole record.
  return text == snapshot->text || json::Marshal(text) == json::Marshal(snapshot->text);
}

// The stored child rows that a write of the task would replace by the same rows: none of
// any kind before and after, or only the same references by URL, which no library check
// guards. Only then may the write leave them in place.
bool ChildRowsUnchanged(const GenerationTaskModel* stored, const GenerationTaskRecord& task) {
  if (!GenerationTaskAssetModelsFromRecord(task).empty() ||
      !GenerationTaskDeletedSlotModelsFromRecord(task).empty()) {
    return false;
  }
  const std::vector<repository::generationstore::GenerationTaskReferenceModel> refs =
      GenerationTaskReferenceModelsFromRecord(task);
  if (!stored) return refs.empty();
  if (!stored->assets.empty() || !stored->deleted_slots.empty()) return false;
  if (refs.size() != stored->references.size()) return false;
  for (size_t i = 0; i < refs.size(); ++i) {
    const auto& next = refs[i];
    const auto& old = stored->references[i];
    if (next.asset_id || !next.url || next.created_at.IsZero()) return false;
    if (next.task_id != old.task_id || next.ref_index != old.ref_index ||
        next.asset_id != old.asset_id || next.url != old.url || next.created_at != old.created_at) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Context> Service::WithWriteSnapshot(const Context& ctx, const GenerationTaskRecord& task) {
  GenerationTaskRecord reduced = task;
  std::string text = std::move(reduced.text);
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, EncodeReducedWithoutText(std::move(reduced)));
  return WithValue(
      ctx, kWriteSnapshotKey,
      WriteSnapshot{task.id, std::move(encoded), std::move(text), task.skip_default_selection});
}

Context Service::WithWriteReceipt(const Context& ctx, std::string_view task_id,
                                  std::shared_ptr<TaskWriteReceipt> receipt) {
  return WithValue(ctx, kWriteReceiptKey,
                   WriteReceiptSlot{strings::TrimSpaceCopy(task_id), std::move(receipt)});
}

Context Service::WithKnownWriteState(const Context& ctx,
                                     std::shared_ptr<const GenerationTaskWriteState> state) {
  return WithValue(ctx, kKnownWriteStateKey, KnownWriteState(std::move(state)));
}

Error Service::Upsert(GenerationTaskRecord task) const {
  PLUVO_ASSIGN_OR_RETURN(bool written, UpsertTask(Context::Background(), std::move(task), {}));
  return written ? Error() : ErrTaskChangedDuringPreparation();
}

Error Service::UpsertWithoutCompletionListener(GenerationTaskRecord task) const {
  PLUVO_ASSIGN_OR_RETURN(bool written, UpsertTask(Context::Background(), std::move(task),
                                                  {.notify_completion = false}));
  return written ? Error() : ErrTaskChangedDuringPreparation();
}

Result<bool> Service::UpsertExisting(GenerationTaskRecord task) const {
  return UpsertTask(Context::Background(), std::move(task), {.existing_only = true});
}

Result<bool> Service::UpsertExistingActive(GenerationTaskRecord task) const {
  return UpsertTask(Context::Background(), std::move(task),
                    {.existing_only = true, .active_only = true});
}

Result<bool> Service::UpsertContext(const Context& ctx, GenerationTaskRecord task) const {
  return UpsertTask(ctx, std::move(task), {});
}

Result<bool> Service::UpsertExistingActiveContext(const Context& ctx,
                                                  GenerationTaskRecord task) const {
  return UpsertTask(ctx, std::move(task), {.existing_only = true, .active_only = true});
}

bool Service::PreparationCurrentLocked(const Preparation& preparation) const {
  auto it = shared_->preparations.find(preparation->id);
  return it != shared_->preparations.end() && it->second == preparation;
}

Result<Service::Preparation> Service::BeginTaskPreparationLocked(Lock& lock, const Context& ctx,
                                                                 const GenerationTaskRecord& task,
                                                                 bool is_new) const {
  const std::string execution = ExecutionID(task);
  PLUVO_TRY(CheckTaskIdentity(ctx, task.id));
  PLUVO_TRY(CheckConversationIdentity(ctx, task.conversation_id));
  for (;;) {
    auto it = shared_->preparations.find(task.id);
    if (it == shared_->preparations.end()) break;
    Preparation current = it->second;
    if (!account_id_.empty() && current->owner_account_id != account_id_) {
      return ErrTaskChangedDuringPreparation();
    }
    if (!current->committed && current->ctx.Done()) break;  // abandoned
    if (!current->committed && is_new && !execution.empty() && execution != current->execution_id) {
      current->cancel();  // superseded by a newer submission
      break;
    }
    lock.unlock();
    (void)current->done.WaitOrEnd(ctx);
    lock.lock();
    if (Error err = ctx.Err()) return err;
  }
  if (Error err = ctx.Err()) return err;
  PLUVO_TRY(CheckTaskIdentity(ctx, task.id));
  auto preparation = std::make_shared<GenerationTaskPreparation>();
  preparation->id = task.id;
  preparation->owner_account_id = task.owner_account_id;
  preparation->execution_id = execution;
  preparation->conversation_id = strings::TrimSpaceCopy(task.conversation_id);
  preparation->project_id = task.project_id;
  std::tie(preparation->ctx, preparation->cancel) = WithCancel(ctx);
  shared_->preparations[task.id] = preparation;
  return preparation;
}

void Service::FinishTaskPreparationLocked(const Preparation& preparation) const {
  preparation->cancel();
  if (PreparationCurrentLocked(preparation)) shared_->preparations.erase(preparation->id);
  preparation->done.Fire();
}

// One UpsertTask from its preparation on, with the service's lock held between its steps:
// the write state it starts from, the caller's conditions on it, the localised row, then the
// write, straight to the rows or through the catalog's journal. The preparation, the
// catalog's events and the listeners' flags are left for the caller to finish with.
class Service::TaskUpsert {
 public:
  TaskUpsert(const Service& service, Lock& lock, const Context& wctx, GenerationTaskRecord& r,
             const TaskWriteOptions& options, TaskWriteReceipt* receipt, bool catalog_backed,
             std::string params_json, std::string source_refs_json)
      : service_(service),
        lock_(lock),
        wctx_(wctx),
        r_(r),
        options_(options),
        receipt_(receipt),
        catalog_backed_(catalog_backed),
        params_json_(std::move(params_json)),
        source_refs_json_(std::move(source_refs_json)) {}

  Result<bool> Run() {
    PLUVO_ASSIGN_OR_RETURN(preparation, service_.BeginTaskPreparationLocked(
                                            lock_, wctx_, r_, !options_.existing_only));
    PLUVO_ASSIGN_OR_RETURN(bool wanted, LoadState());
    if (!wanted) return false;
    PLUVO_TRY(ValidateGenerationTaskAssetRows(GenerationTaskAssetModelsFromRecord(r_)));

    // Copying may reach the media library; the lock stays free meanwhile.
    lock_.unlock();
    Error localize_err = service_.LocalizeCatalogTask(pctx(), &r_);
    lock_.lock();
    if (!StillCurrent()) return false;
    if (localize_err) return localize_err;

    r_.updated_at = TaskNowText();
    PLUVO_ASSIGN_OR_RETURN(params_json_, MarshalStoredTaskParams(r_.params));
    if (catalog_backed_) PLUVO_TRY(service_.ApplyDefaultSelectedAssetLocked(pctx(), &r_));
    row_ = RowFromRecord(r_, params_json_, source_refs_json_);
    expected_ = state_->task() ? &*state_->task() : nullptr;
    expected_conversation_ = state_->conversation() ? &*state_->conversation() : nullptr;
    // The listeners follow the catalog journal entry's event instead.
    if (catalog_backed_) return WriteThroughCatalog();
    PLUVO_ASSIGN_OR_RETURN(bool written, WriteRows());
    if (!written) return false;
    const std::string old_status = state_->Status();
    flags.started = !IsActiveGenerationStatus(old_status) && IsActiveGenerationStatus(r_.status);
    flags.completed =
        !IsCompletedGenerationTaskStatus(old_status) && IsCompletedGenerationTaskStatus(r_.status);
    flags.terminal =
        !IsCompletedGenerationTaskStatus(old_status) && !IsFailedGenerationTaskStatus(old_status) &&
        (IsCompletedGenerationTaskStatus(r_.status) || IsFailedGenerationTaskStatus(r_.status));
    return true;
  }

  // Which listeners the write calls for.
  struct ListenerFlags {
    bool started = false;
    bool completed = false;
    bool terminal = false;
  };

  Preparation preparation;
  std::vector<GenerationCatalogEvent> events;
  ListenerFlags flags;

 private:
  const Context& pctx() const { return preparation->ctx; }
  bool StillCurrent() const {
    return !pctx().Done() && service_.PreparationCurrentLocked(preparation);
  }

  Result<KnownWriteState> ReadState() const {
    PLUVO_ASSIGN_OR_RETURN(
        GenerationTaskWriteState read,
        service_.repo_->ReadGenerationTaskWriteState(pctx(), r_.id, r_.conversation_id));
    return std::make_shared<const GenerationTaskWriteState>(std::move(read));
  }

  std::vector<std::string> GateProjects() const {
    std::vector<std::string> projects = {r_.project_id};
    if (state_->Exists()) projects.push_back(state_->ProjectID());
    return projects;
  }

  // The state the write starts from; false when the caller's conditions skip the write.
  Result<bool> LoadState() {
    // A state the caller kept from its last write stands in for the read while the write
    // snapshot matches it. The transaction compares it with the stored row, so a stale
    // one makes the write skip just as a fresh read would have.
    state_ = catalog_backed_ ? nullptr : KnownStateFor(pctx(), r_.id, r_.conversation_id);
    bool matches = false;
    if (state_) {
      Result<bool> known =
          MatchesTaskWriteSnapshot(pctx(), r_.id, *state_, service_.workspace_dir());
      matches = known.ok() && *known;
      if (!matches) state_ = nullptr;
    }
    if (!state_) {
      PLUVO_ASSIGN_OR_RETURN(state_, ReadState());
    }
    if (catalog_backed_) {
      PLUVO_TRY(service_.WithCatalogMutationLocked(
          lock_, pctx(), GateProjects(), r_.id, &events, [&]() -> Error {
            PLUVO_TRY(service_.RecoverCatalogMutationsLocked(pctx(), r_.project_id));
            PLUVO_ASSIGN_OR_RETURN(state_, ReadState());
            return Error();
          }));
    }
    if (options_.existing_only && !state_->Exists()) return false;
    if (!matches) {
      PLUVO_ASSIGN_OR_RETURN(
          matches, MatchesTaskWriteSnapshot(pctx(), r_.id, *state_, service_.workspace_dir()));
    }
    if (!matches) return false;
    if (options_.active_only && !IsActiveGenerationStatus(state_->Status())) return false;
    if (options_.existing_only && state_->ExecutionID() != ExecutionID(r_)) return false;
    return true;
  }

  // One attempt of the rows' transaction; it may run again after a busy attempt, so it starts
  // from the record each time.
  Error WriteRowsAttempt(Repo& tx, GenerationTaskRecord& committed,
                         std::optional<GenerationTaskWriteState>& written_state) {
    GenerationTaskRecord attempt = r_;
    const Service rows = service_.RepositoryView(tx);
    PLUVO_TRY(service_.EnsureTaskConversationLocked(pctx(), tx, attempt));
    PLUVO_TRY(rows.ApplyDefaultSelectedAssetLocked(pctx(), &attempt));
    // The first attempt takes the built row, whose text may be large; a later one builds it
    // again from the record.
    GenerationTaskModel attempt_row =
        row_taken_ ? RowFromRecord(r_, params_json_, source_refs_json_) : std::move(row_);
    row_taken_ = true;
    PLUVO_TRY(tx.UpsertGenerationTask(pctx(), &attempt_row));
    // The attempt runs only while the stored rows equal the state read before, so the
    // state's child rows are the stored ones.
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                           rows.CatalogForProject(attempt.project_id));
    if (catalog || !ChildRowsUnchanged(expected_, attempt)) {
      PLUVO_TRY(rows.SyncNormalizedTaskReferenceRowsLocked(pctx(), attempt));
      PLUVO_TRY(rows.SyncNormalizedTaskAssetRowsLocked(pctx(), attempt));
    }
    PLUVO_TRY(rows.UpsertProjectSelectedAssetRowsLocked(
        pctx(), ProjectSelectedAssetModelsFromRecord(attempt)));
    written_state.reset();
    if (receipt_) {
      // The text was stored just now as bound; the rest is read back as the engine keeps it.
      PLUVO_ASSIGN_OR_RETURN(written_state, tx.ReadWrittenGenerationTaskState(
                                                pctx(), attempt.id, attempt.conversation_id,
                                                std::move(attempt_row.text)));
    }
    committed = std::move(attempt);
    return Error();
  }

  // The write of a task whose project keeps no catalog; the receipt gets the stored task.
  Result<bool> WriteRows() {
    if (!StillCurrent()) return false;
    GenerationTaskRecord committed;
    std::optional<GenerationTaskWriteState> written_state;
    PLUVO_ASSIGN_OR_RETURN(
        bool written,
        service_.repo_->WithGenerationTaskWrite(
            pctx(), r_.id, expected_, r_.conversation_id, expected_conversation_,
            [&](Repo& tx) { return WriteRowsAttempt(tx, committed, written_state); }));
    if (!written) return false;
    preparation->committed = true;
    r_ = std::move(committed);
    if (receipt_ && written_state && written_state->task()) {
      Result<GenerationTaskRecord> stored =
          GenerationTaskRecordFromModel(*written_state->task(), service_.workspace_dir());
      if (stored.ok()) {
        receipt_->task = std::move(*stored);
        receipt_->state =
            std::make_shared<const GenerationTaskWriteState>(std::move(*written_state));
        receipt_->filled = true;
      }
    }
    return true;
  }

  // The write of a catalog-backed task with its journal entry, under the catalog's gates.
  Result<bool> WriteThroughCatalog() {
    bool skipped = false;
    bool written = false;
    PLUVO_TRY(service_.WithCatalogMutationLocked(
        lock_, pctx(), GateProjects(), r_.id, &events, [&]() -> Error {
          PLUVO_TRY(service_.RecoverCatalogMutationsLocked(pctx(), r_.project_id));
          PLUVO_ASSIGN_OR_RETURN(auto mutation, service_.CatalogTaskMutation(r_));
          auto transition = CatalogTaskTransition(state_->Status(), options_.notify_completion, r_);
          lock_.lock();
          if (!StillCurrent()) {
            skipped = true;
            lock_.unlock();
            return Error();
          }
          Result<bool> wrote = service_.repo_->WithGenerationTaskWrite(
              pctx(), r_.id, expected_, r_.conversation_id, expected_conversation_,
              [&](Repo& tx) -> Error {
                PLUVO_TRY(service_.EnsureTaskConversationLocked(pctx(), tx, r_));
                GenerationTaskModel attempt_row = row_;
                return tx.UpsertGenerationTaskWithCatalogMutation(
                    pctx(), GenerationTaskDeletedSlotModelsFromRecord(r_), mutation.first,
                    r_.project_id, mutation.second, transition, &attempt_row);
              });
          if (wrote.ok() && *wrote) preparation->committed = true;
          lock_.unlock();
          if (!wrote.ok()) return wrote.error();
          written = *wrote;
          // Applies the entry just written; a failure leaves it for the next replay.
          if (written) {
            return service_.RecoverCatalogMutationsLocked(Context::Background(), r_.project_id);
          }
          return Error();
        }));
    if (skipped) return false;
    return written;
  }

  const Service& service_;
  Lock& lock_;
  const Context& wctx_;
  GenerationTaskRecord& r_;
  const TaskWriteOptions& options_;
  TaskWriteReceipt* receipt_;
  const bool catalog_backed_;
  std::string params_json_;
  const std::string source_refs_json_;
  KnownWriteState state_;
  GenerationTaskModel row_;
  bool row_taken_ = false;
  const GenerationTaskModel* expected_ = nullptr;
  const GenerationConversationModel* expected_conversation_ = nullptr;
};

Result<bool> Service::UpsertTask(const Context& ctx, GenerationTaskRecord r,
                                 TaskWriteOptions options) const {
  if (init_err_) return init_err_;
  if (!account_id_.empty()) {
    if (!r.owner_account_id.empty() && r.owner_account_id != account_id_) {
      return sqldb::ErrRecordNotFound();
    }
    r.owner_account_id = account_id_;
  }
  if (!r.owner_account_id.empty() && r.owner_account_id != account_id_) {
    const std::string owner = r.owner_account_id;
    return ForAccount(owner).UpsertTask(domain::WithAccount(ctx, owner), std::move(r), options);
  }
  const Context wctx =
      r.owner_account_id.empty() ? ctx : domain::WithAccount(ctx, r.owner_account_id);
  TaskWriteReceipt* receipt = ReceiptFor(ctx, r.id);
  if (receipt) *receipt = TaskWriteReceipt{};
  PLUVO_TRY(CheckTaskIdentity(wctx, r.id));
  PLUVO_TRY(CheckConversationIdentity(wctx, r.conversation_id));

  bool catalog_backed = false;
  if (UsesCatalog(wctx, r.project_id)) {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog,
                           CatalogForProject(r.project_id));
    catalog_backed = catalog != nullptr;
  }

  const std::string now = TaskNowText();
  if (strings::TrimSpace(r.created_at).empty()) r.created_at = now;
  r.updated_at = now;
  if (r.source_refs.is_null()) r.source_refs = json::Value(nlohmann::ordered_json::array());
  PLUVO_ASSIGN_OR_RETURN(std::string params_json, MarshalStoredTaskParams(r.params));
  PLUVO_ASSIGN_OR_RETURN(std::string source_refs_json, MarshalSourceRefs(r.source_refs));

  Lock lock(shared_->mu);
  TaskUpsert upsert(*this, lock, wctx, r, options, receipt, catalog_backed, std::move(params_json),
                    std::move(source_refs_json));
  Result<bool> result = upsert.Run();

  if (!lock.owns_lock()) lock.lock();
  if (upsert.preparation) FinishTaskPreparationLocked(upsert.preparation);
  lock.unlock();
  PublishCatalogEvents(upsert.events);
  const TaskUpsert::ListenerFlags& flags = upsert.flags;
  if (flags.started && shared_->on_started) shared_->on_started(r);
  if (flags.completed && options.notify_completion && shared_->on_completed) {
    shared_->on_completed(r);
  }
  if (flags.terminal && shared_->on_terminal) shared_->on_terminal(r);
  return result;
}

}  // namespace pluvo::service::generation::tasks
