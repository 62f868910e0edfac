// Reads of a task's durable execution: the runtime is asked with the lock released, and the
// answer only counts when the task row is still the one the caller read. Also the checks
// that nothing of a task is still in flight, here or at the provider, before it goes.
#include <nlohmann/json.hpp>

#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/generationengine/tasks/task.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/root_tie.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {

namespace {

// A deletion that must wait for work still in flight: the caller's to retry, not a fault.
Error Busy(const char* text) {
  // The conflict kind is what lets a caller tell "try again later" from a real failure; the text
  // is what the user reads.
  return domain::generationrecords::WrapError(domain::generationrecords::kErrorKindConflict,
                                              Error(text));
}

// For when the provider's state cannot be learned: the deletion is refused, as the remote work may
// still be running.
Error ExecutionStateUnavailable() {
  return domain::generationrecords::WrapError(domain::generationrecords::kErrorKindUnavailable,
                                              Error("插件执行状态暂不可用，暂不能删除任务"));
}

// Equal up to attempt summaries, timings and asset metadata: any store write in between
// (its update time included) makes them differ.
GenerationTaskRecord ReducedForSnapshot(GenerationTaskRecord task) {
  task.duration_ms = 0;
  task.attempts.clear();
  task.retry_count = 0;
  task.last_attempt_at.clear();
  for (tasks::GenerationAsset& asset : task.assets) {
    // Keeps the four fields that say which asset fills which slot and whether it is selected. A
    // new selection therefore counts as a change, while filled-in metadata does not.
    asset = tasks::GenerationAsset{.asset_id = asset.asset_id,
                                   .task_id = asset.task_id,
                                   .slot_index = asset.slot_index,
                                   .selected = asset.selected};
  }
  return task;
}

// Compares the reduced records as JSON. A record that cannot be encoded counts as changed, so
// doubt leads to a refusal. Owner and skip_default_selection are compared on their own, so a
// difference counts whether or not the JSON carries it.
bool SameTaskSnapshot(const GenerationTaskRecord& a, const GenerationTaskRecord& b) {
  Result<std::string> left = json::MarshalChecked(ReducedForSnapshot(a));
  Result<std::string> right = json::MarshalChecked(ReducedForSnapshot(b));
  return left.ok() && right.ok() && *left == *right && a.owner_account_id == b.owner_account_id &&
         a.skip_default_selection == b.skip_default_selection;
}

// A final status is not enough while the slot is held: a completed execution with slot_held set is
// still unsettled. An unknown status without a slot counts as settled.
bool SettledExecution(const generationengine::tasks::Task& execution) {
  namespace gt = generationengine::tasks;
  const std::string& s = execution.status;
  return !execution.slot_held && (s == gt::kStatusCompleted || s == gt::kStatusFailed ||
                                  s == gt::kStatusCanceled || s == gt::kStatusUnknown);
}

}  // namespace

// The lock must be held on entry and is held again on return, but is open in between. The task
// must therefore not refer to a table entry that another thread could remove meanwhile.
Result<generationengine::tasks::Task> GenerationCoordinator::ReadPluginExecutionLocked(
    Lock& lock, const Context& ctx, const GenerationTaskRecord& task) const {
  if (state_->closing) return ErrCanceled();
  if (!runtime_) return generationengine::tasks::ErrTaskNotFound();
  internal::TiedContext read(ctx, state_->root);
  // Counted under the same hold of the lock that checked closing, so Close cannot drain between
  // the check and the count.
  state_->jobs.Add();
  // Runs on every return below, so an early exit cannot leave Close waiting for this read.
  OnExit done([&jobs = state_->jobs] { jobs.Done(); });

  lock.unlock();
  Result<generationengine::tasks::Task> execution =
      runtime_->Execution(read.ctx, tasks::ExecutionID(task));
  lock.lock();

  // Cancellation is checked before the runtime's answer is looked at, so a cancelled read reports
  // that and not an error it may have caused.
  if (read.ctx.Done()) return read.ctx.Err();
  if (state_->closing || state_->root.Done()) return ErrCanceled();
  const std::string conversation = strings::TrimSpaceCopy(task.conversation_id);
  // Work that began while the lock was open may not have written yet, so the row could still look
  // unchanged. Its table entry is enough to reject the answer. A blank conversation id is skipped,
  // as it names no conversation.
  if (state_->writes.contains(task.id) || state_->mutations.contains(task.id) ||
      state_->admissions.contains(task.id) || state_->archives.contains(task.id) ||
      (!conversation.empty() && state_->conversation_mutations.contains(conversation))) {
    return tasks::ErrTaskChangedDuringPreparation();
  }
  PLUVO_ASSIGN_OR_RETURN(auto current, store_->Get(task.id));
  if (!current.second) return ErrTaskMissing();
  // For example, a task read as running whose row now says completed is refused, although the
  // runtime did answer.
  if (!SameTaskSnapshot(current.first, task)) return tasks::ErrTaskChangedDuringPreparation();
  // May itself hold the runtime's error, which is passed on only once the row is known to be
  // unchanged.
  return execution;
}

// Looks only at this process and the task record. It reads the shared tables, so the caller must
// hold the lock; the first obstacle found decides the message.
Error GenerationCoordinator::RequirePluginLocalExecutionSettled(
    const GenerationTaskRecord& task) const {
  const std::string execution_id = tasks::ExecutionID(task);
  if (state_->admissions.contains(task.id)) return Busy("请先等待入队操作结束，再删除记录");
  if (state_->writes.contains(task.id)) return Busy("请先等待任务素材准备退出，再删除记录");
  if (state_->archives.contains(task.id)) return Busy("请先等待素材保存操作退出，再删除记录");
  if (SyncRunAliveLocked(execution_id)) return Busy("请先等待本地执行结束，再删除记录");
  // A plug-in result on a task that is still active means its saving has not ended. The same param
  // on a finished task does not block deletion.
  if (task.params.contains(std::string(domain::generationrecords::kParamPluginResult)) &&
      tasks::IsActiveGenerationStatus(task.status)) {
    return Busy("生成结果仍在保存，请先完成保存或取消任务，再删除记录");
  }
  return Error();
}

// Asks the runtime about the provider's side. A task without an execution id, or one that is not
// async, has nothing remote to wait for and passes at once.
Error GenerationCoordinator::RequirePluginRemoteExecutionSettled(
    const Context& ctx, const GenerationTaskRecord& task) const {
  const std::string execution_id = tasks::ExecutionID(task);
  if (execution_id.empty() || !AsyncTask(task)) return Error();
  if (!runtime_) return ExecutionStateUnavailable();
  Result<generationengine::tasks::Task> execution = runtime_->Execution(ctx, execution_id);
  // Every error refuses the deletion, even one saying that the execution was not found.
  if (!execution.ok()) return ExecutionStateUnavailable();
  if (!SettledExecution(*execution)) {
    return Busy("请先等待远端任务结束或核实不确定的提交，再删除记录");
  }
  return Error();
}

}  // namespace pluvo::service::generation::execution
