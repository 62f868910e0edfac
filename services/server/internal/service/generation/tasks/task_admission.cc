// Narrow task changes outside the full write path: the runtime's answer to a submission,
// execution notices, cancel, delete, error and attempt records. None runs the started or
// completion listeners.
#include <mutex>
#include <shared_mutex>

#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::generationstore::GenerationTaskAdmissionUpdate;
using repository::generationstore::GenerationTaskWriteState;

// A completed result being saved: an unsubmitted settlement must not wipe it.
constexpr std::string_view kPluginResultParam = "_quorvel_plugin_result";
// Bounds how often a settlement reads the task again after its write reported false.
constexpr int kSettlementTries = 3;
constexpr std::string_view kFailedMessage = "生成请求失败。";
constexpr std::string_view kNotSubmittedCode = "plugin_not_submitted";

std::string AdmissionTimeText() { return domain::StringFromTime(Time::Now()); }

// The status, message, error and code a settlement writes; no status for a task that is
// neither active nor (when not submitted) already cancelled.
GenerationTaskAdmissionUpdate SettlementTexts(std::string_view stored_status, bool not_submitted,
                                              bool cancelled) {
  // Every field starts empty, and a task that matches no branch below returns that way.
  GenerationTaskAdmissionUpdate u;
  const bool active = IsActiveGenerationStatus(stored_status);
  // Example: an active task with not_submitted set and no cancel becomes "failed" with the code
  // "plugin_not_submitted". With not_submitted false it also fails, but carries no code, since the
  // task may have been queued after all.
  if (active && !cancelled) {
    u.status = "failed";
    u.message = kFailedMessage;
    u.error = not_submitted ? "插件任务未入队，请检查账号和参数后重试"
                            : "插件任务未能确认入队，请核对执行状态后重试";
    if (not_submitted) u.error_code = kNotSubmittedCode;
  } else if (active) {
    u.status = "cancelled";
    u.message = not_submitted ? "已取消本地任务，尚未提交到供应商。"
                              : "已取消本地任务，正在等待入队操作结束。";
    if (not_submitted) u.error_code = kNotSubmittedCode;
  } else if (not_submitted && IsCancelledGenerationTaskStatus(stored_status)) {
    // The stored status is kept, only trimmed; what changes is the message and the code, which now
    // say that nothing was submitted.
    u.status = strings::TrimSpaceCopy(stored_status);
    u.message = "已取消本地任务，尚未提交到供应商。";
    u.error_code = kNotSubmittedCode;
  }
  return u;
}

}  // namespace

// Settles a submission in three steps: a write tied to the execution that was read, a fresh read
// to confirm the outcome, and then the terminal callback. A missing task, a different execution or
// a write that never lands all give the same changed-during-preparation error.
Result<GenerationTaskRecord> Service::SettlePluginAdmission(const Context& ctx,
                                                            std::string_view task_id,
                                                            std::string_view execution_id,
                                                            bool not_submitted,
                                                            bool cancelled) const {
  if (init_err_) return init_err_;
  bool was_active = false;
  {
    // Covers the read and write attempts only; it is released before the task is read back and
    // before on_terminal runs.
    Lock lock(shared_->mu);
    bool written = false;
    // Each round starts from a fresh read and rebuilds the whole update, so nothing from a failed
    // attempt is carried over. A repository error leaves at once instead of using up a try.
    for (int attempt = 0; attempt < kSettlementTries && !written; ++attempt) {
      PLUVO_ASSIGN_OR_RETURN(GenerationTaskWriteState state,
                             repo_->ReadGenerationTaskWriteState(ctx, task_id, ""));
      // A different execution id means another run now holds the task, and this settlement must
      // not touch it.
      if (!state.Exists() || state.ExecutionID() != execution_id) {
        return ErrTaskChangedDuringPreparation();
      }
      GenerationTaskAdmissionUpdate update;
      update.params_json = state.task()->params_json;
      // Blank params become an empty object, so the parse below has valid JSON to work on.
      if (strings::TrimSpace(update.params_json).empty()) update.params_json = "{}";
      update.execution_id = state.ExecutionID();
      if (not_submitted) {
        GenerationParams params;
        PLUVO_TRY(json::Unmarshal(update.params_json, &params));
        if (params.contains(std::string(kPluginResultParam))) {
          return ErrTaskChangedDuringPreparation();
        }
        // Clearing the execution id detaches the task from a run that never reached the queue. The
        // check after the write relies on this and expects an empty id.
        update.execution_id.clear();
        PLUVO_ASSIGN_OR_RETURN(update.params_json, json::MarshalChecked(params, json::kSortKeys));
      }
      // Taken before the write, because the status read back later can no longer tell whether this
      // call ended the task.
      was_active = IsActiveGenerationStatus(state.Status());
      GenerationTaskAdmissionUpdate texts =
          SettlementTexts(state.Status(), not_submitted, cancelled);
      update.status = std::move(texts.status);
      update.message = std::move(texts.message);
      update.error = std::move(texts.error);
      update.error_code = std::move(texts.error_code);
      // The task read in this round goes along with the write. A false result sends the loop round
      // again, and after the third one the method gives up.
      PLUVO_ASSIGN_OR_RETURN(written,
                             repo_->WithGenerationTaskWrite(
                                 ctx, task_id, &*state.task(), "", nullptr, [&](Repo& tx) -> Error {
                                   return tx.UpdateGenerationTaskAdmission(ctx, task_id, update);
                                 }));
    }
    if (!written) return ErrTaskChangedDuringPreparation();
  }
  PLUVO_ASSIGN_OR_RETURN(auto found, Get(task_id));
  if (!found.second) return ErrTaskChangedDuringPreparation();
  // The lock has been released since the write, so the row may have moved on. The execution id
  // must be empty after an unsubmitted settlement and unchanged otherwise; anything else is
  // reported as a change.
  const std::string expected = not_submitted ? "" : std::string(execution_id);
  if (ExecutionID(found.first) != expected) return ErrTaskChangedDuringPreparation();
  // Fires only when this call found the task active and it now reads as failed. A task that had
  // ended earlier has was_active false, so settling it again does not repeat the callback.
  if (was_active && IsFailedGenerationTaskStatus(found.first.status) && shared_->on_terminal) {
    shared_->on_terminal(found.first);
  }
  return found.first;
}

// Writes a running execution's provider task id, message, error and code, then returns the task as
// stored. It makes a single attempt, unlike the settlement above.
Result<GenerationTaskRecord> Service::UpdateExecutionNotice(
    const Context& ctx, const GenerationTaskRecord& record) const {
  if (init_err_) return init_err_;
  bool written = false;
  {
    Lock lock(shared_->mu);
    PLUVO_ASSIGN_OR_RETURN(GenerationTaskWriteState state,
                           repo_->ReadGenerationTaskWriteState(ctx, record.id, ""));
    // A record from an older execution falls through with written still false and ends in the
    // error below.
    if (state.Exists() && state.ExecutionID() == ExecutionID(record)) {
      // Only these four values are taken from the record; a changed status or params in it is not
      // saved.
      const repository::generationstore::GenerationTaskNotice notice{
          record.provider_task_id, record.message, record.error, record.error_code};
      PLUVO_ASSIGN_OR_RETURN(
          written, repo_->WithGenerationTaskWrite(
                       ctx, record.id, &*state.task(), "", nullptr, [&](Repo& tx) -> Error {
                         return tx.UpdateGenerationTaskNotice(ctx, record.id, notice);
                       }));
    }
  }
  if (!written) return ErrTaskChangedDuringPreparation();
  PLUVO_ASSIGN_OR_RETURN(auto found, Get(record.id));
  if (!found.second) return ErrTaskChangedDuringPreparation();
  return found.first;
}

// Returns with the lock held and no committed preparation listed for the task. The lock is dropped
// while waiting, so callers must read again whatever they had read under it before.
void Service::WaitCommittedTaskPreparationLocked(Lock& lock, std::string_view task_id) const {
  for (;;) {
    auto it = shared_->preparations.find(std::string(task_id));
    if (it == shared_->preparations.end() || !it->second->committed) return;
    // The copy is made before unlocking, because other threads may change the map and leave the
    // iterator invalid. The loop then looks the task up afresh, since a new preparation may have
    // taken its place.
    Preparation current = it->second;
    lock.unlock();
    current->done.Wait();
    lock.lock();
  }
}

// Cancels a preparation that has not committed yet and leaves a committed one to finish. The entry
// itself stays in the map. Callers hold the store lock.
void Service::InvalidateTaskPreparationLocked(std::string_view task_id) const {
  auto it = shared_->preparations.find(std::string(task_id));
  if (it != shared_->preparations.end() && !it->second->committed) it->second->cancel();
}

// Returns the task with true, or an empty record with false when the id is blank or no row is
// found.
Result<std::pair<GenerationTaskRecord, bool>> Service::Cancel(std::string_view task_id) const {
  using Found = std::pair<GenerationTaskRecord, bool>;
  if (init_err_) return init_err_;
  const std::string id = strings::TrimSpaceCopy(task_id);
  if (id.empty()) return Found{};
  const Context ctx = Context::Background();
  PLUVO_TRY(CheckTaskIdentity(ctx, id));
  Result<repository::generationstore::GenerationTaskModel> row = Error();
  {
    Lock lock(shared_->mu);
    // A service bound to an account looks the task up first, so one it cannot find returns before
    // any preparation is waited for or cancelled.
    if (!account_id_.empty()) {
      Result<repository::generationstore::GenerationTaskModel> seen =
          repo_->GetGenerationTask(ctx, id);
      if (!seen.ok()) {
        if (repository::IsRecordNotFound(seen.error())) return Found{};
        return seen.error();
      }
    }
    // The order matters: a committed preparation finishes first, an uncommitted one is cancelled
    // next, and only then is the row read, so that it shows the committed write.
    WaitCommittedTaskPreparationLocked(lock, id);
    InvalidateTaskPreparationLocked(id);
    row = repo_->GetGenerationTask(ctx, id);
    if (!row.ok() && repository::IsRecordNotFound(row.error())) return Found{};
    // A task that has already ended is not written to; it is returned as it stands, still with
    // true.
    if (row.ok() && !IsTerminalGenerationTaskStatus(row->status)) {
      PLUVO_TRY(repo_
                    ->CancelActiveGenerationTask(ctx, id, ActiveGenerationStatuses(),
                                                 "生成已取消。", Time::Now())
                    .error());
      // Read again so that the caller gets the stored outcome of the cancel, not the row from
      // before it.
      row = repo_->GetGenerationTask(ctx, id);
    }
  }
  if (!row.ok()) return row.error();
  PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord record,
                         GenerationTaskRecordFromModel(*row, workspace_dir()));
  PLUVO_TRY(AttachAttemptSummary(&record));
  return Found{std::move(record), true};
}

Result<bool> Service::AppendStreamText(const Context& ctx, std::string_view task_id,
                                       std::string_view execution_id, int64_t seq,
                                       std::string_view text,
                                       const std::optional<GenerationUsage>& usage) const {
  if (init_err_) return init_err_;
  const std::string id = strings::TrimSpaceCopy(task_id);
  if (id.empty()) return false;
  // After any write of the task that already committed, as a cancel is.
  Lock lock(shared_->mu);
  WaitCommittedTaskPreparationLocked(lock, id);
  // Status and execution are not checked here; the repository gets the active statuses and
  // execution_id together with the piece, and its answer is returned as is.
  return repo_->AppendGenerationTaskStreamPiece(ctx, id, execution_id, ActiveGenerationStatuses(),
                                                seq, text, usage);
}

// Removes a task that has ended, returning false if there is no such row. The catalog mutation
// lock is held until the method returns, on every path.
Result<bool> Service::Delete(std::string_view task_id) const {
  if (init_err_) return init_err_;
  const std::string id = strings::TrimSpaceCopy(task_id);
  PLUVO_ASSIGN_OR_RETURN(Unlock unlock, LockTaskCatalogMutation(id));
  OnExit release([&unlock] { unlock(); });
  const Context ctx = Context::Background();
  Result<std::string> status = repo_->GetGenerationTaskStatus(ctx, id);
  if (!status.ok()) {
    if (repository::IsRecordNotFound(status.error())) return false;
    return status.error();
  }
  // An active task is refused, so it has to be cancelled or finish before it can be deleted.
  if (!IsTerminalGenerationTaskStatus(*status)) return ErrTaskStillActive();
  if (!HasCatalogResolver()) {
    InvalidateTaskPreparationLocked(id);  // the gate lock is the store lock here
    return repo_->DeleteGenerationTask(ctx, id);
  }
  {
    Lock lock(shared_->mu);
    // With a catalog resolver the store lock is taken separately, and only for this step; it is
    // free again before the catalog work below.
    InvalidateTaskPreparationLocked(id);
  }
  PLUVO_ASSIGN_OR_RETURN(auto row, repo_->GetGenerationTask(ctx, id));
  const std::string project = domain::CleanProjectID(row.project_id.value_or(""));
  // Catalog changes left over for this project are dealt with before new ones are made, and a
  // failure here keeps the row.
  PLUVO_TRY(RecoverCatalogMutationsLocked(Context::Background(), project));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CatalogService> catalog, CatalogForProject(project));
  // A project without a catalog has no links to release and goes straight to the row delete.
  if (catalog) {
    // Inputs, then outputs: the row stays until the catalog has let go of both.
    for (std::string_view kind : {"generation-input", "generation-output"}) {
      PLUVO_ASSIGN_OR_RETURN(std::string operation, NewID("task-remove"));
      // An empty list removes the task's links of this kind. An error returns before the row is
      // deleted, so a later Delete still finds the task and can go through both kinds again.
      PLUVO_TRY(catalog->ReplaceLinks(ctx, operation, kind, id, {}));
    }
  }
  return repo_->DeleteGenerationTask(ctx, id);
}

Error Service::RecordError(std::string_view task_id, const Error& err) const {
  if (init_err_) return init_err_;
  if (!err) return Error();
  // What a client may see of the failure: its own text, never an empty one.
  std::string text = strings::TrimSpaceCopy(err.Message());
  // An error whose message is only spaces is stored with the general failure text.
  if (text.empty()) text = kFailedMessage;
  Lock lock(shared_->mu);
  return repo_->RecordGenerationTaskError(Context::Background(), task_id, text, "", "", false,
                                          AdmissionTimeText());
}

// Adds one entry to the task's attempt history without changing the task itself. A blank id counts
// as success and writes nothing.
Error Service::RecordAttempt(std::string_view task_id, std::string_view action,
                             std::string_view status, std::string_view message,
                             const Error& err) const {
  if (init_err_) return init_err_;
  const std::string id = strings::TrimSpaceCopy(task_id);
  if (id.empty()) return Error();
  // The id is made before the lock is taken, so a failure here leaves without having touched the
  // store.
  PLUVO_ASSIGN_OR_RETURN(std::string attempt_id, NewID("attempt"));
  repository::generationstore::GenerationTaskAttemptModel attempt{
      .id = std::move(attempt_id),
      .task_id = id,
      .action = strings::TrimSpaceCopy(action),
      .status = strings::TrimSpaceCopy(status),
      .message = strings::TrimSpaceCopy(message),
      .error = err ? err.Message() : std::string(),
      .created_at = Time::Now()};
  Lock lock(shared_->mu);
  return repo_->CreateGenerationTaskAttempt(Context::Background(), std::move(attempt));
}

}  // namespace pluvo::service::generation::tasks
