// Projection: an active task row brought up to date with its runtime execution. It runs on
// every read and poll of a task and from the pending-generation worker, writes only what
// changed, and leaves the row alone whenever it cannot tell what happened.
#include <nlohmann/json.hpp>

#include "packages/base/strings.h"
#include "packages/generationengine/tasks/task.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/execution_turn.h"
#include "services/server/internal/service/generation/execution/message.h"
#include "services/server/internal/service/generation/execution/reserved_params.h"
#include "services/server/internal/service/generation/results/checkpoint.h"
#include "services/server/internal/service/generation/results/failure_details.h"
#include "services/server/internal/service/generation/results/inline_content.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {

namespace {

namespace dg = domain::generationrecords;
namespace gt = generationengine::tasks;

// Coding-agent text runs keep no execution of their own.
bool CodingAgentTextTask(const GenerationTaskRecord& task) {
  // A coding-agent task that does carry an execution id is not exempt and is projected like other
  // tasks.
  if (task.kind != "text" || !tasks::ExecutionID(task).empty()) return false;
  return (task.provider == "codex" && task.route_id == "codex/text") ||
         (task.provider == "pi" && task.route_id == "pi/text");
}

// The type is checked before the value is read because get<bool>() throws on JSON that is not a
// boolean. A missing key, or a value such as the string "true", counts as not streaming.
bool TextStreamTask(const GenerationTaskRecord& task) {
  auto it = task.params.find(std::string(dg::kParamPluginTextStream));
  return it != task.params.end() && it->second.get().is_boolean() && it->second.get().get<bool>();
}

// These are the fields that decide whether an execution's report is worth a write. Text, usage and
// the error text are not compared, so a difference in those alone leaves the row untouched.
bool SameProjection(const GenerationTaskRecord& a, const GenerationTaskRecord& b) {
  return a.status == b.status && a.message == b.message && a.error_code == b.error_code &&
         a.provider_task_id == b.provider_task_id && a.assets == b.assets;
}

// Status is left as it was, so a task marked this way stays active and is looked at again. The
// copy is changed, never the stored task, because the write needs both.
GenerationTaskRecord WithNotice(GenerationTaskRecord task, std::string_view message,
                                std::string_view code) {
  task.message = std::string(message);
  task.error_code = std::string(code);
  return task;
}

}  // namespace

// The write guard is asked before the lock is taken, since it reads the store. A refusal ends the
// projection silently: the caller simply goes on with the row as stored.
void GenerationCoordinator::ProjectTask(const Context& ctx, std::string_view task_id) const {
  const std::string id = strings::TrimSpaceCopy(task_id);
  if (RequireTaskWrite(id)) return;
  Lock lock(state_->mu);
  ProjectPluginTaskLocked(lock, ctx, id);
}

// Decides by elimination, and the order matters: tasks busy with another operation, finished rows,
// a missing route, a saved checkpoint, synchronous runs, a missing execution id, and last the
// runtime's execution. The lock is held on entry and on return, but a write on the way may release
// it, so state read before such a call must not be relied on after it.
void GenerationCoordinator::ProjectPluginTaskLocked(Lock& lock, const Context& ctx,
                                                    const std::string& task_id) const {
  // Another operation owns the row while the task is in one of these sets. Skipping is enough, as
  // a later read or poll projects the task again.
  if (!store_ || state_->closing || state_->writes.contains(task_id) ||
      state_->mutations.contains(task_id) || state_->admissions.contains(task_id)) {
    return;
  }
  Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(task_id);
  if (!read.ok() || !read->second || !tasks::IsActiveGenerationStatus(read->first.status)) return;
  const GenerationTaskRecord task = std::move(read)->first;
  // Route lookups and writes below go through the coordinator returned for this task, not through
  // this one.
  auto [owner_ctx, owner] = TaskContext(ctx, task);
  const std::string conversation = strings::TrimSpaceCopy(task.conversation_id);
  if (!conversation.empty() && state_->conversation_mutations.contains(conversation)) return;
  if (CodingAgentTextTask(task)) return;

  std::optional<generationengine::ModelRoute> route = owner.TaskRoute(task);
  if (!route) {
    // The code on the row doubles as the mark that the notice was written. Without this check each
    // poll would write the same notice again. As the task stays active, projection carries on if
    // the route comes back.
    if (task.error_code != kErrorCodePluginRouteUnavailable) {
      owner.WriteProjectionLocked(
          lock, task,
          WithNotice(task,
                     "原任务对应的插件或模型当前不可用，已保留原回执与结果，请核对供应商；"
                     "不会自动重新生成。",
                     kErrorCodePluginRouteUnavailable),
          /*attempt=*/false);
    }
    return;
  }
  // A saved checkpoint comes before any question about the execution: the result is already in the
  // row, so archiving it does not depend on what the runtime still knows.
  if (results::HasCheckpoint(task)) {
    // A run still alive, here or on another instance, stores its own result: a read answers
    // from the database at once instead of storing it a second time on its own thread.
    if (!route->async && SyncRunAliveLocked(tasks::ExecutionID(task))) return;
    owner.ArchivePluginResultLocked(lock, owner_ctx, task);
    return;
  }
  const std::string execution_id = tasks::ExecutionID(task);
  // A synchronous task is never looked up among the runtime's executions here. It is either still
  // running, taken up again, or settled as interrupted.
  if (!route->async) {
    if (SyncRunAliveLocked(execution_id)) return;
    // A run that had reached the remote side is taken up; only one without may be lost.
    if (owner.ResumeSyncRunLocked(task, *route)) return;
    // The run is gone with its process, or ended without a result.
    dg::GenerationMessageResponse failed = results::FailedResponse(
        task.id, Errorf("生成进程已中断，且没有保存到可恢复的结果；请核对供应商后再显式重试"));
    // The failure response is built afresh, so text and usage received so far are copied into it
    // before it replaces the row's message. A stream cut off after "half a poem" keeps those
    // words.
    if (route->kind == "text" || TextStreamTask(task)) {
      const dg::GenerationMessageResponse own = TaskMessageView(task);
      failed.text = own.text;
      failed.usage = own.usage;
      failed.message = "文本生成已中断，已保留收到的内容；不会自动重新生成。";
    }
    failed.error_code = std::string(kErrorCodePluginSyncInterrupted);
    owner.WriteProjectionLocked(lock, task, TaskWithMessage(task, failed), /*attempt=*/false);
    return;
  }
  // Only asynchronous tasks get this far. Without an execution id there is nothing to look up, so
  // the row is marked once, again by its error code, and keeps its status.
  if (execution_id.empty()) {
    if (task.error_code != kErrorCodePluginLegacyExecution) {
      owner.WriteProjectionLocked(
          lock, task,
          WithNotice(task, "旧任务缺少插件恢复回执，已停止自动查询和重提，请在供应商处核对原任务。",
                     kErrorCodePluginLegacyExecution),
          /*attempt=*/false);
    }
    return;
  }
  owner.ProjectExecutionLocked(lock, owner_ctx, task, *route);
}

// Turns the runtime's view of one execution into a row. A completed execution takes the path
// through checkpoint and archive; the other statuses become a message turn that is written only if
// it differs from the row.
void GenerationCoordinator::ProjectExecutionLocked(
    Lock& lock, const Context& ctx, const GenerationTaskRecord& task,
    const generationengine::ModelRoute& route) const {
  Result<gt::Task> execution = ReadPluginExecutionLocked(lock, ctx, task);
  if (!execution.ok()) {
    // Only a running runtime whose registry holds the task's route can say an execution
    // is lost: an absent or unstarted runtime, or a plug-in not registered yet, knows none.
    const bool lost = Is(execution.error(), gt::ErrTaskNotFound()) && runtime_ &&
                      runtime_->ExecutionsReadable() && runtime_->FindRoute(route.id).has_value();
    // Other read errors change nothing, so a passing fault does not fail a task that may still be
    // running.
    if (lost) {
      dg::GenerationMessageResponse failed = results::FailedResponse(
          task.id, Errorf("插件执行记录缺失，已停止自动提交，请在供应商处核对后重新发起生成"));
      failed.error_code = std::string(kErrorCodePluginExecutionMissing);
      WriteProjectionLocked(lock, task, TaskWithMessage(task, failed), /*attempt=*/false);
    }
    return;
  }
  // An execution recorded for another route says nothing reliable about this task, so its status
  // is not taken over.
  if (execution->ref.route_id != task.route_id) return;

  // The result is first saved as a checkpoint and only then archived. If archiving is cut short,
  // the next projection finds the checkpoint and archives from there without needing the
  // execution.
  if (execution->status == gt::kStatusCompleted) {
    if (!execution->result) return;
    // Moving inline content writes files: the lock is released meanwhile, and the observed
    // checkpoint write lands only on the task as read here.
    const bool moves = artifacts_ && results::HoldsInlineContent(*execution->result);
    if (moves) lock.unlock();
    Result<generationengine::Response> kept =
        KeepableResult(ctx, tasks::ExecutionID(task), std::move(*execution->result));
    // The flag was computed before the result was moved away and is reused here, so that unlock
    // and relock stay paired. Testing the result again would look at a moved-from value.
    if (moves) lock.lock();
    if (!kept.ok()) {
      // An error that may pass leaves the task active, and the next projection tries again. Only a
      // lasting one fails the task.
      if (!ResultWriteMayRecover(kept.error())) {
        FailPluginResultLocked(lock, task, "plugin", kept.error());
      }
      return;
    }
    // The receipt goes into a copy, because the unchanged task is passed along as the row the
    // write expects to find.
    GenerationTaskRecord with_receipt = task;
    with_receipt.provider_task_id = execution->ref.provider_task_id;
    Result<GenerationTaskRecord> saved = SavePluginResultCheckpointLocked(
        lock, with_receipt,
        results::Checkpoint{.version = results::kCheckpointVersion,
                            .execution_id = tasks::ExecutionID(task),
                            .response = std::move(kept).value()},
        task);
    if (saved.ok()) {
      ArchivePluginResultLocked(lock, ctx, *saved);
    } else if (!ResultWriteMayRecover(saved.error())) {
      FailPluginResultLocked(lock, task, "plugin", Errorf("生成结果无法保存: %w", saved.error()));
    }
    return;
  }
  // No turn means the execution gives nothing to show, and the row stays as it is.
  std::optional<dg::GenerationMessageResponse> turn = internal::ExecutionTurn(task, *execution);
  if (!turn) return;
  if (!runtime_ || !runtime_->HasPlugin(execution->ref.plugin_id)) {
    // Until the runtime runs, an unknown plug-in may only not be registered yet.
    if (!runtime_ || !runtime_->ExecutionsReadable()) return;
    turn = internal::WithRemovedPluginNotice(std::move(*turn), task, *execution);
  }
  GenerationTaskRecord updated = TaskWithMessage(task, *turn);
  updated.provider_task_id = execution->ref.provider_task_id;
  if (SameProjection(updated, task)) return;
  WriteProjectionLocked(lock, task, std::move(updated), /*attempt=*/true);
}

// Writes the updated row over the one that was read, then tells the notification service. If the
// write fails or does not land, neither a notification nor an attempt follows. The lock is
// released in between and held again on return.
void GenerationCoordinator::WriteProjectionLocked(Lock& lock, const GenerationTaskRecord& stored,
                                                  GenerationTaskRecord updated,
                                                  bool attempt) const {
  // Under the root context: a client that goes away does not abort the write.
  const Context root = state_->root;
  Result<bool> written =
      WriteObservedPluginTaskLocked(lock, root, /*finishing=*/false, stored, updated);
  if (!written.ok() || !*written) return;
  // Notification and attempt do their own writing, which must not hold up other requests waiting
  // for the coordinator's lock.
  lock.unlock();
  SyncNotification(updated);
  // Attempts are recorded for statuses an execution reported, not for the notices and failures
  // this code sets itself. A failure to record one is ignored, as the row is already written.
  if (attempt) {
    (void)store_->RecordAttempt(updated.id, "plugin", updated.status, updated.message, Error());
  }
  lock.lock();
}

// Builds a view for a cancelled asynchronous task and writes nothing: the stored row stays as it
// is, and the notice is worked out afresh on each call. Other tasks come back unchanged.
GenerationTaskRecord GenerationCoordinator::ProjectCancellation(
    const GenerationTaskRecord& task) const {
  if (!tasks::IsCancelledGenerationTaskStatus(task.status) || !AsyncTask(task)) return task;
  const std::string execution_id = tasks::ExecutionID(task);
  {
    // The lock covers only the look at the shared maps and is gone before the runtime is asked.
    std::lock_guard<std::mutex> guard(state_->mu);
    if (state_->admissions.contains(task.id)) return task;
    auto write = state_->writes.find(task.id);
    if (write != state_->writes.end() && write->second.initial &&
        write->second.execution_id == execution_id) {
      return task;  // the submission is still settling it
    }
  }
  // Without an execution id the remote state cannot be known, except when the row's code says the
  // task was never submitted. Its stored message is then the better answer.
  if (execution_id.empty()) {
    if (task.error_code == kErrorCodePluginNotSubmitted) return task;
    GenerationTaskRecord view = task;
    view.message = "已取消本地记录；旧任务的远端状态需在供应商处核实。";
    return view;
  }
  if (!runtime_) return task;
  Result<gt::Task> execution = runtime_->Execution(Context::Background(), execution_id);
  if (!execution.ok() || execution->status != gt::kStatusCanceled) return task;
  // The ordinary notice fits while the plug-in is there or the slot is free. With the plug-in
  // removed and the slot still held, nothing will poll the remote task any more, so the view asks
  // the user to check it and confirm its end.
  if (runtime_->HasPlugin(execution->ref.plugin_id) || !execution->slot_held) {
    return WithCancellationNotice(task, *execution);
  }
  GenerationTaskRecord view = task;
  view.provider_task_id = execution->ref.provider_task_id;
  view.message = "已取消本地任务；原插件已移除，已停止远端查询。请核实远端任务后确认结束。";
  view.error_code = std::string(kErrorCodePluginSubmissionUnknown);
  return view;
}

std::vector<GenerationTaskRecord> GenerationCoordinator::TasksForClient(
    const std::vector<GenerationTaskRecord>& tasks) const {
  std::vector<GenerationTaskRecord> out;
  out.reserve(tasks.size());
  for (const GenerationTaskRecord& task : tasks) {
    out.push_back(tasks::ForClient(ProjectCancellation(task)));
  }
  return out;
}

// Tasks without a remote execution succeed with nothing to do. A missing runtime is an error only
// when there is an execution to cancel.
Error GenerationCoordinator::CancelPluginTask(const Context& ctx,
                                              const GenerationTaskRecord& task) const {
  const std::string execution_id = tasks::ExecutionID(task);
  if (execution_id.empty() || !AsyncTask(task)) return Error();
  if (!runtime_) return Errorf("generation plugins are not installed");
  return runtime_->Cancel(ctx, execution_id).error();
}

// Lets the user declare an uncertain remote task ended. A task still being queued is refused at
// once, a write in progress is waited for, and the rest runs behind the mutation gate with the
// lock released.
Error GenerationCoordinator::ConfirmPluginRemoteEnded(const Context& ctx,
                                                      std::string_view task_id) const {
  const std::string id = strings::TrimSpaceCopy(task_id);
  Lock lock(state_->mu);
  if (state_->admissions.contains(id)) return Errorf("入队操作尚未结束，暂不能确认远端状态");
  if (!WaitPluginTaskWriteLocked(lock, ctx, id)) return ctx.Err();
  PLUVO_ASSIGN_OR_RETURN(HeldContext gate, BeginPluginTaskMutationLocked(lock, ctx, id));
  lock.unlock();
  // The work sits in a lambda so that each early return still passes through the relock and the
  // gate's release below.
  Error err = [&]() -> Error {
    Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(id);
    if (!read.ok() || !read->second) return Errorf("任务不存在");
    GenerationTaskRecord task = std::move(read)->first;
    std::optional<generationengine::ModelRoute> route = TaskRoute(task);
    const std::string execution_id = tasks::ExecutionID(task);
    if (!route || !route->async || execution_id.empty()) {
      return Errorf("任务没有可确认的插件执行");
    }
    if (!runtime_) return Errorf("generation plugins are not installed");
    // The runtime confirms first. If it refuses, the row keeps its error and code, and the user
    // still sees that the end is unconfirmed.
    PLUVO_TRY(runtime_->ConfirmRemoteEnded(gate.ctx, execution_id).error());
    task.error_code.clear();
    task.error.clear();
    // A new generation is offered only while the runtime still has the route.
    task.message = runtime_->FindRoute(task.route_id)
                       ? "已确认远端任务结束，可重新发起生成。"
                       : "已确认远端任务结束；原模型当前不可用，历史记录保留。";
    return store_->UpdateExecutionNotice(gate.ctx, task).error();
  }();
  lock.lock();
  gate.release();
  return err;
}

}  // namespace pluvo::service::generation::execution
