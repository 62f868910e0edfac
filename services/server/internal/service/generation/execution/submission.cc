// Submission: a request becomes a task row written "queued" with a fresh execution id before
// anything is sent, is admitted into its route's queue group, and is then handed to the
// durable runtime or run on a thread of its own. Whatever the runtime answers, the task is
// left settled: refused and uncertain submissions are recorded on the task, and an uncertain
// one is never sent again.
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/message.h"
#include "services/server/internal/service/generation/execution/reserved_params.h"
#include "services/server/internal/service/generation/execution/root_tie.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {

namespace dg = domain::generationrecords;
namespace gt = generationengine::tasks;

namespace {

// One shared error value, compared with Is() further down to tell a row that moved on from a store
// that failed.
const Error& ChangedInPreparation() { return tasks::ErrTaskChangedDuringPreparation(); }

Error Classified(std::string_view kind, const Error& err) { return dg::WrapError(kind, err); }

// The text goes in as an argument of "%s", so a percent sign in it is not taken for a conversion.
Error ClassifiedText(std::string_view kind, std::string_view text) {
  return dg::WrapError(kind, Errorf("%s", std::string(text).c_str()));
}

// Counts one job of the coordinator until it goes.
class CountedJob {
 public:
  explicit CountedJob(JobCounter& jobs) : jobs_(jobs) { jobs_.Add(); }
  ~CountedJob() { jobs_.Done(); }
  // A copy would call Done a second time for a single Add and bring the counter down too early.
  CountedJob(const CountedJob&) = delete;
  CountedJob& operator=(const CountedJob&) = delete;

 private:
  JobCounter& jobs_;
};

// "unknown" counts as settled here although the remote side may still be running, so a caller that
// wants to start again has to check slot_held as well.
bool SettledStatus(std::string_view status) {
  return status == gt::kStatusCompleted || status == gt::kStatusFailed ||
         status == gt::kStatusCanceled || status == gt::kStatusUnknown;
}

}  // namespace

// Chooses the text by what is known of the remote side. A free slot means it ended or was never
// submitted. A held slot with a provider task id, or with remote cancellation pending, means the
// provider has yet to confirm. A held slot with neither means the submission itself is uncertain.
// Works on its own copy of the task; storing the result is up to the caller.
GenerationTaskRecord WithCancellationNotice(GenerationTaskRecord task,
                                            const generationengine::tasks::Task& execution) {
  task.provider_task_id = execution.ref.provider_task_id;
  // Cleared first, so that a code from an earlier state does not survive; only the uncertain case
  // sets one again.
  task.error_code.clear();
  if (!execution.slot_held) {
    task.message = "已取消本地任务，远端已结束或尚未提交。";
  } else if (!execution.ref.provider_task_id.empty() ||
             execution.remote_cancellation == gt::kRemotePending) {
    task.message = "已取消本地任务；供应商未确认远端取消，将继续检查远端是否结束。";
  } else {
    task.message = "已取消本地任务，但提交结果不确定；请核实远端任务后确认结束。";
    task.error_code = std::string(kErrorCodePluginSubmissionUnknown);
  }
  return task;
}

namespace {

// Names the task's new run of the plug-in, and whether it runs asynchronously, in its
// parameters; the run's id.
std::string StartPluginExecution(GenerationTaskRecord& task,
                                 const generationengine::ModelRoute& route) {
  // The retry check takes this parameter as a finished result to resume, so one left over from the
  // previous run would pass for the new run's result.
  task.params.erase(std::string(dg::kParamPluginResult));
  // The random part gives a retry of the same task a different id. Comparing these ids is how the
  // code below notices that a row has moved on to another run.
  std::string execution_id = tasks::ExecutionPrefix(task.id) + platform::id::MustRandomID("run");
  task.params[std::string(dg::kParamPluginExecution)] =
      json::Value(nlohmann::ordered_json(execution_id));
  task.params[std::string(dg::kParamPluginAsync)] =
      json::Value(nlohmann::ordered_json(route.async));
  return execution_id;
}

// A retry keeps the original task's creation time and, outside an account, its rule for the
// default selection.
void KeepRetriedFields(GenerationTaskRecord& task,
                       const Result<std::pair<GenerationTaskRecord, bool>>& old, bool local) {
  // When the old row is missing or unreadable the task keeps the values it was just given.
  if (!old.ok() || !old->second) return;
  task.created_at = old->first.created_at;
  // Inside an account Submit has already set this flag to true, and the old row must not turn it
  // back.
  if (local) task.skip_default_selection = old->first.skip_default_selection;
}

// A synchronous run outlives the request that started it: it ends with Close or its own
// time budget, not with the client. It still acts with the request's sign-in.
Context SyncRunBase(const Context& request_ctx, const Context& root) {
  // The binder is taken from the request but applied to the root, so the run gets the sign-in
  // without the request's cancellation.
  if (const domain::AccountRunBinder* bind = domain::AccountRunBinderFrom(request_ctx)) {
    return (*bind)(root);
  }
  return root;
}

}  // namespace

// Order matters here: the conversation is reserved, a retry is checked, the row is built, the
// operation opened, the route admitted, a synchronous run leased, the row stored, and only then is
// the work handed over. Each step that needs undoing leaves a guard, and the guards run in reverse
// on an early return. Several helpers let go of the lock while they work, so what was read from
// state_ before such a call has to be checked again after it.
Result<dg::GenerationMessageResponse> GenerationCoordinator::Submit(
    const Context& ctx, std::string_view retry_task_id, const dg::GenerationMessageRequest& message,
    generationengine::ModelRoute route, generationengine::Request request) const {
  Result<HeldContext> reserved = PrepareConversation(ctx, message.conversation_id, std::nullopt);
  if (!reserved.ok()) return Classified(dg::kErrorKindConflict, reserved.error());
  // Declared before the lock: the reservation is given back with the lock released.
  OnExit release_reservation(reserved->release);

  Lock lock(state_->mu);
  if (state_->closing) return Classified(dg::kErrorKindUnavailable, ErrClosing());
  if (!store_) return Classified(dg::kErrorKindInternal, Errorf("generation task service is nil"));
  const std::string retry_id = strings::TrimSpaceCopy(retry_task_id);
  const bool retry = !retry_id.empty();
  std::string remembered_execution;
  if (retry) {
    // Another submission or settlement is still deciding this task's outcome, and a second one
    // would compete with it for the same row.
    if (state_->admissions.contains(retry_id)) {
      return ClassifiedText(dg::kErrorKindConflict, "原任务正在确认入队，请等待操作结束");
    }
    Result<std::pair<GenerationTaskRecord, bool>> old = store_->Get(retry_id);
    if (!old.ok() || !old->second) return ClassifiedText(dg::kErrorKindNotFound, "原任务不存在");
    // Compaction below gives up the lock, so the run the task had at this point is remembered and
    // compared once the lock is back.
    remembered_execution = tasks::ExecutionID(old->first);
  }

  internal::TiedContext submission(reserved->ctx, state_->root);
  CountedJob submitting(state_->jobs);
  Result<generationengine::Request> compacted =
      CompactPluginReferencesLocked(lock, submission.ctx, std::move(request));
  // Close may have begun during compaction. Tested before the compaction error, so that a shutdown
  // is reported as unavailable and not as invalid input.
  if (state_->closing || state_->root.Done()) {
    return Classified(dg::kErrorKindUnavailable, ErrClosing());
  }
  if (!compacted.ok()) return Classified(dg::kErrorKindInvalidInput, compacted.error());
  request = std::move(compacted).value();

  Context write_ctx = submission.ctx;
  if (retry) {
    PLUVO_ASSIGN_OR_RETURN(RetryCheck check, CheckRetryLocked(lock, submission.ctx, retry_id,
                                                              remembered_execution, route));
    // The earlier run already has a result to resume, so the retry is answered from it before a
    // new row or execution id is made.
    if (check.answer) return *check.answer;
    // A retry writes through the context that carries the old row as it was checked; a new task
    // uses the plain submission context.
    write_ctx = check.ctx;
  }

  dg::GenerationMessageResponse answer = QueuedResponse(retry_id, route.kind);
  GenerationTaskRecord task = TaskFromMessage(message, route, answer);
  task.owner_account_id = account_id_;
  if (!account_id_.empty()) task.skip_default_selection = true;
  if (retry) KeepRetriedFields(task, store_->Get(retry_id), account_id_.empty());
  // Made before the operation is opened and the lease taken, because both are keyed by this id.
  const std::string execution_id = StartPluginExecution(task, route);

  // Tested before the operation is opened, so there is nothing to undo yet.
  if (!runtime_) {
    return ClassifiedText(dg::kErrorKindUnavailable, "generation plugins are not installed");
  }
  const Context operation_ctx = TaskContext(submission.ctx, task).first;
  PLUVO_ASSIGN_OR_RETURN(OperationDiscard opened,
                         OpenOperationLocked(lock, operation_ctx, task, route, request));
  // Until the runtime may hold the execution, every way out discards the operation opened
  // for it. Declared after the lock, so it runs with the lock held, after the admission is
  // given back.
  OperationDiscard discard = std::move(opened);
  // Captures discard by reference and reads it on leaving, so setting it to nullptr below is what
  // disarms this guard.
  OnExit discard_unheld([&] { DiscardOperationLocked(lock, operation_ctx, task, discard); });

  // An asynchronous route is admitted under the submission, which ends with this call. A
  // synchronous one needs a context derived from the root, since its thread goes on after the
  // request has returned.
  const Context admission_ctx =
      TaskContext(route.async ? submission.ctx : SyncRunBase(ctx, state_->root), task).first;
  Result<RuntimeAdmission> admitted = runtime_->Admit(admission_ctx, route.id);
  if (!admitted.ok()) return Classified(dg::kErrorKindUnavailable, admitted.error());
  std::function<void()> admission_release = admitted->release;
  // For an asynchronous route this gives the admission back when Submit returns. For a synchronous
  // one StartSyncRunLocked moves the function into the run, and puts it back only if no thread
  // could be started.
  OnExit release_admission([&] {
    if (admission_release) admission_release();
  });

  // A synchronous run is leased before its task row names it, so that no other instance
  // reading the row takes the run for gone.
  std::function<void()> lease_release;
  OnExit release_lease([&] {
    if (lease_release) lease_release();
  });
  if (!route.async) {
    Result<std::function<void()>> held = HoldSyncRunLocked(write_ctx, execution_id);
    if (!held.ok()) return Classified(dg::kErrorKindUnavailable, held.error());
    lease_release = std::move(held).value();
  }

  if (!route.async) {
    // Kept with the task: a run that a stop or a lost instance leaves before its call starts
    // is run again from it instead of being lost with its acknowledgement.
    generationengine::Request unsent = request;
    // Options are taken out of the copy before it is written into the row's parameters.
    unsent.options.clear();
    if (Error err = KeepUnsentRequest(task.params, unsent)) {
      return Classified(dg::kErrorKindInvalidInput, err);
    }
  }
  // The row has to stand before the handover. If this step fails it has already settled the row it
  // may have written, and the guards undo the rest.
  PLUVO_TRY(PreparePluginTaskLocked(lock, write_ctx, task));
  // The operation opener above was given the request with its options; the runtime and the
  // synchronous run get it without them.
  request.options.clear();

  GenerationTaskRecord latest = task;
  if (route.async) {
    bool never_held = false;
    Result<GenerationTaskRecord> admitted_task =
        AdmitPluginTaskLocked(lock, admitted->ctx, task, request, &never_held);
    // Comes before the result is looked at: an error alone does not prove that the runtime holds
    // nothing, and returning with discard still set would remove the operation of an execution
    // that may exist.
    if (!never_held) discard = nullptr;
    PLUVO_ASSIGN_OR_RETURN(latest, std::move(admitted_task));
    // Replaces the queued answer, because the row may have been cancelled or settled while the
    // runtime was being asked.
    answer = TaskMessageView(latest);
  } else {
    // Without a thread for the run, nothing was handed over: the guards undo it all.
    if (Error err = StartSyncRunLocked(admitted->ctx, admission_release, lease_release, task,
                                       std::move(route), std::move(request))) {
      return Classified(dg::kErrorKindUnavailable, err);
    }
    discard = nullptr;  // the run owns the execution from here
  }

  // Notices and the attempt record are slow writes of their own: the lock is not needed.
  lock.unlock();
  // The work is already handed over by now, so failures of the target registration and of the
  // attempt record are ignored rather than returned as a failed submission.
  if (notifications_) {
    if (message.notification_target) {
      (void)notifications_->TrackTaskTarget(message.notification_target, latest);
    }
    notifications_->SyncTask(latest);
  }
  (void)store_->RecordAttempt(task.id, retry ? "retry" : "queue", answer.status, answer.message,
                              Error());
  // Taken again so that the guards declared after the lock run with it held, just as on the early
  // returns.
  lock.lock();
  return answer;
}

// Has three outcomes: an answer resumed from the earlier run, an error when that run may still be
// alive, or a context carrying the old row, with which the caller may start a new run. Nothing is
// sent from here.
Result<GenerationCoordinator::RetryCheck> GenerationCoordinator::CheckRetryLocked(
    Lock& lock, const Context& ctx, const std::string& task_id,
    const std::string& remembered_execution, const generationengine::ModelRoute& route) const {
  if (!WaitPluginTaskWriteLocked(lock, ctx, task_id)) {
    return Classified(dg::kErrorKindTimeout, ctx.Err());
  }
  // Asked again because the lock was given up since Submit made the same test, and another
  // admission may have started meanwhile.
  if (state_->admissions.contains(task_id)) {
    return ClassifiedText(dg::kErrorKindConflict, "原任务正在确认入队，请等待操作结束");
  }
  Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(task_id);
  if (!read.ok() || !read->second) return ClassifiedText(dg::kErrorKindNotFound, "原任务不存在");
  const GenerationTaskRecord old = read->first;
  const std::string execution_id = tasks::ExecutionID(old);
  // If Submit remembered run A and the row now names run B, someone else has retried the task, and
  // going on would replace a run this caller knew nothing of.
  if (execution_id != remembered_execution) {
    return Classified(dg::kErrorKindConflict, ChangedInPreparation());
  }
  // The plug-in has already delivered, so the retry resumes the saving of that result instead of
  // generating again.
  if (old.params.contains(std::string(dg::kParamPluginResult))) {
    PLUVO_ASSIGN_OR_RETURN(dg::GenerationMessageResponse resumed,
                           ResumePluginArchiveResponseLocked(lock, ctx, old));
    return RetryCheck{ctx, std::move(resumed)};
  }
  const bool active = tasks::IsActiveGenerationStatus(old.status);
  if (route.async && !execution_id.empty()) {
    Result<gt::Task> execution = ReadPluginExecutionLocked(lock, ctx, old);
    if (!execution.ok()) {
      const Error& err = execution.error();
      if (Is(err, ErrTaskMissing())) return Classified(dg::kErrorKindNotFound, err);
      // Tested before the request's own context: that context is tied to the root, so a shutdown
      // ends it too and would otherwise be reported as a timeout.
      if (state_->closing || state_->root.Done()) {
        return Classified(dg::kErrorKindUnavailable, err);
      }
      if (ctx.Done()) return Classified(dg::kErrorKindTimeout, ctx.Err());
      if (Is(err, ChangedInPreparation())) return Classified(dg::kErrorKindConflict, err);
      // An execution that cannot be read may still be running, so the retry is refused rather than
      // risking a second generation.
      return ClassifiedText(dg::kErrorKindConflict,
                            "执行记录无法读取，请先核对远端任务，不要重复生成");
    }
    // The execution is finished but the row still says active, so the result has not been taken
    // over yet and is resumed. A completed execution behind an inactive row goes on to the slot
    // check below.
    if (execution->status == gt::kStatusCompleted && active) {
      PLUVO_ASSIGN_OR_RETURN(dg::GenerationMessageResponse resumed,
                             ResumePluginArchiveResponseLocked(lock, ctx, old));
      return RetryCheck{ctx, std::move(resumed)};
    }
    // Both conditions are needed. "running" is refused as unsettled, "unknown" with a held slot is
    // refused for the slot, and "failed" with a free slot lets the retry go on.
    if (!SettledStatus(execution->status) || execution->slot_held) {
      return ClassifiedText(dg::kErrorKindConflict,
                            "原执行尚未确认结束，请继续查询；不确定提交需先确认远端已结束");
    }
  } else if (route.async) {
    // Without an execution id there is nothing to look up at the runtime, so an active row is
    // refused and only an inactive one may be run again.
    if (active) {
      return ClassifiedText(dg::kErrorKindConflict,
                            "旧任务没有插件恢复回执，请先在供应商处核对原任务");
    }
  } else if ((!execution_id.empty() && state_->sync_runs.contains(execution_id)) || active) {
    // The set of live runs is consulted besides the status, because a cancelled row is no longer
    // active while its thread may still be working.
    return ClassifiedText(dg::kErrorKindConflict, "原任务仍在执行或保存，请继续查询");
  }
  // The later write goes out with the row exactly as it was judged here.
  Result<Context> snapshot = tasks::Service::WithWriteSnapshot(ctx, old);
  if (!snapshot.ok()) return Classified(dg::kErrorKindInternal, snapshot.error());
  return RetryCheck{*snapshot, std::nullopt};
}

// Writes the row, then checks that submitting still makes sense: no shutdown, a live request, and
// the row still on this run. If one of these fails the row is settled as unsubmitted, so that it
// does not stay queued for work nobody sends.
Error GenerationCoordinator::PreparePluginTaskLocked(Lock& lock, const Context& ctx,
                                                     const GenerationTaskRecord& task) const {
  CountedJob preparing(state_->jobs);
  std::string_view kind = dg::kErrorKindInternal;
  Error failure = UpsertPluginTaskLocked(lock, ctx, task);
  if (failure) {
    if (Is(failure, ChangedInPreparation())) kind = dg::kErrorKindConflict;
  } else if (state_->closing || state_->root.Done()) {
    kind = dg::kErrorKindUnavailable;
    failure = Errorf("生成服务正在关闭，任务尚未提交");
  } else if (ctx.Done()) {
    kind = dg::kErrorKindTimeout;
    failure = ctx.Err();
  } else {
    // The kind is set in advance and matters only if the check on the next statement returns an
    // error.
    kind = dg::kErrorKindConflict;
    failure = RequireCurrentPluginTaskLocked(task);
  }
  if (!failure) return Error();
  // Also runs when the write itself failed; settling does nothing if no row exists or the row
  // names another run. If settling fails as well, both errors are joined and the kind becomes
  // internal, because the row may be left looking queued.
  if (Error settling = SettleUnsubmittedPluginTaskLocked(lock, ctx, task)) {
    return Classified(dg::kErrorKindInternal,
                      Join(failure, Errorf("未提交任务收尾失败: %w", settling)));
  }
  return Classified(kind, failure);
}

// Closes a row whose run was not handed to the runtime. It touches the row only while it still
// carries this task's execution id, so a newer run of the same task is left alone.
Error GenerationCoordinator::SettleUnsubmittedPluginTaskLocked(
    Lock& lock, const Context& ctx, const GenerationTaskRecord& task) const {
  PLUVO_ASSIGN_OR_RETURN(auto current, store_->Get(task.id));
  if (!current.second) return Error();
  const std::string execution_id = tasks::ExecutionID(task);
  if (tasks::ExecutionID(current.first) != execution_id) return Error();
  // Another admission owns the task's outcome and will settle it.
  if (state_->admissions.contains(task.id)) return ChangedInPreparation();

  // Other submissions and confirmations see an admission in flight while this one settles.
  state_->admissions[task.id] = PluginAdmission{};  // whose cancel does nothing
  // Has to happen on all ways out, since an entry left behind would make later retries of the task
  // fail as still being admitted.
  OnExit unregister([&state = *state_, &id = task.id] { state.admissions.erase(id); });
  (void)WaitPluginTaskWriteLocked(lock, Context::Background(), task.id);
  const std::string conversation = strings::TrimSpaceCopy(task.conversation_id);
  // Decided under the lock, before the write below. An ended request, a shutdown or a conversation
  // being changed settles the row as cancelled; otherwise it is settled as merely not submitted.
  const bool cancelled =
      ctx.Done() || state_->closing || state_->root.Done() ||
      (!conversation.empty() && state_->conversation_mutations.contains(conversation));
  lock.unlock();
  // Uses the background context, because the request's may be the very one that has ended.
  Result<GenerationTaskRecord> settled = store_->SettlePluginAdmission(
      Context::Background(), task.id, execution_id, /*not_submitted=*/true, cancelled);
  lock.lock();
  // A row that changed in the meantime belongs to someone else, so there is nothing left to settle
  // and that is no failure.
  if (!settled.ok() && !Is(settled.error(), ChangedInPreparation())) return settled.error();
  return Error();
}

// Asks the runtime with the lock released, then reconciles its answer with the row as it is
// afterwards. The row may have vanished, moved to another run or been cancelled meanwhile, and an
// execution it no longer wants is cancelled. Through never_held the caller learns whether the
// runtime certainly has no such execution, also when an error is returned.
Result<GenerationTaskRecord> GenerationCoordinator::AdmitPluginTaskLocked(
    Lock& lock, const Context& ctx, const GenerationTaskRecord& task,
    const generationengine::Request& request, bool* never_held) const {
  internal::TiedContext admission(ctx, state_->root);
  // Registered before the lock is released, so that others see the admission and can end it
  // through cancel while the runtime is being asked.
  state_->admissions[task.id] = PluginAdmission{.cancel = admission.cancel};
  CountedJob admitting(state_->jobs);
  OnExit unregister([&state = *state_, &id = task.id] { state.admissions.erase(id); });
  const std::string execution_id = tasks::ExecutionID(task);
  // The follow-up reads, cancellations and writes must go through even when the admission was
  // cancelled.
  const Context background = Context::Background();

  lock.unlock();
  Result<gt::Task> submitted = runtime_->Submit(admission.ctx, execution_id, request);
  bool submit_failed = !submitted.ok();
  bool not_submitted = false;
  if (submit_failed) {
    // The runtime may hold the execution although its answer was lost: then it was made.
    Result<gt::Task> held = runtime_->Execution(background, execution_id);
    if (held.ok()) {
      submit_failed = false;
    } else {
      // Only a definite "not found" proves that nothing was submitted. If the read fails for
      // another reason, submit_failed stays true with not_submitted false, which is the uncertain
      // case.
      not_submitted = Is(held.error(), gt::ErrTaskNotFound());
    }
  }
  // Set before the first return below, because the caller reads it before it looks at the result.
  if (never_held != nullptr) *never_held = not_submitted;
  lock.lock();

  (void)WaitPluginTaskWriteLocked(lock, background, task.id);
  Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(task.id);
  if (!read.ok()) return Classified(dg::kErrorKindInternal, read.error());
  auto [row, found] = std::move(read).value();
  // The task no longer wants this execution. Unless it was never made it is cancelled, and a
  // failed cancellation is reported ahead of the missing or changed task, since the execution may
  // still run.
  if (!found || tasks::ExecutionID(row) != execution_id) {
    if (!not_submitted) {
      lock.unlock();
      Result<gt::Task> cancelled = runtime_->Cancel(background, execution_id);
      lock.lock();
      if (!cancelled.ok()) return Classified(dg::kErrorKindInternal, cancelled.error());
    }
    if (!found) return Classified(dg::kErrorKindNotFound, ErrTaskMissing());
    return Classified(dg::kErrorKindConflict, ChangedInPreparation());
  }

  // The admission was ended but the row does not show it yet, so the row is settled as cancelled
  // first. The branch for inactive rows further down can then cancel the execution.
  if (admission.ctx.Done() && tasks::IsActiveGenerationStatus(row.status)) {
    lock.unlock();
    Result<GenerationTaskRecord> settled =
        store_->SettlePluginAdmission(background, task.id, execution_id, false, true);
    lock.lock();
    if (!settled.ok()) {
      return Classified(dg::kErrorKindInternal,
                        Errorf("入队取消状态未能保存: %w", settled.error()));
    }
    row = std::move(settled).value();
  }
  // A submission that was certainly not made is settled whatever the row's status. An uncertain
  // one is settled only while the row is active, with not_submitted false so that the two cases
  // stay distinct.
  if (not_submitted || (submit_failed && tasks::IsActiveGenerationStatus(row.status))) {
    lock.unlock();
    Result<GenerationTaskRecord> settled =
        store_->SettlePluginAdmission(background, task.id, execution_id, not_submitted, false);
    lock.lock();
    if (!settled.ok()) return Classified(dg::kErrorKindInternal, settled.error());
    return settled;
  }
  if (!tasks::IsActiveGenerationStatus(row.status)) {
    // Cancelled while the runtime was being asked: the execution goes too.
    lock.unlock();
    Result<gt::Task> cancelled = runtime_->Cancel(background, execution_id);
    // Held until the lock is taken again, because the caller expects it locked on all returns.
    Error notice_err;
    // Only a cancelled row gets the notice; a row that ended in another way keeps its message.
    if (cancelled.ok() && tasks::IsCancelledGenerationTaskStatus(row.status)) {
      Result<GenerationTaskRecord> noticed =
          store_->UpdateExecutionNotice(background, WithCancellationNotice(row, *cancelled));
      if (noticed.ok()) {
        row = std::move(noticed).value();
      } else {
        notice_err = noticed.error();
      }
    }
    lock.lock();
    if (!cancelled.ok()) return Classified(dg::kErrorKindInternal, cancelled.error());
    if (notice_err) return Classified(dg::kErrorKindInternal, notice_err);
  }
  return row;
}

// Opens the operation under the run's execution id with the lock released, and returns the
// function that undoes it. Without an opener the result is an empty function, which
// DiscardOperationLocked ignores.
Result<GenerationCoordinator::OperationDiscard> GenerationCoordinator::OpenOperationLocked(
    Lock& lock, const Context& ctx, const GenerationTaskRecord& task,
    const generationengine::ModelRoute& route, const generationengine::Request& request) const {
  if (!operation_opener_) return OperationDiscard();
  CountedJob opening(state_->jobs);
  const std::string operation_id = tasks::ExecutionID(task);
  const std::string project_id = ProjectIDForTask(task);
  lock.unlock();
  Result<OperationDiscard> opened =
      operation_opener_(ctx, operation_id, project_id, route, request);
  lock.lock();
  if (state_->closing || state_->root.Done()) {
    // The caller gets only the error, so whatever was opened has to be discarded here.
    if (opened.ok()) DiscardOperationLocked(lock, ctx, task, *opened);
    return Classified(dg::kErrorKindUnavailable, ErrClosing());
  }
  if (!opened.ok()) return Classified(dg::kErrorKindUnavailable, opened.error());
  return opened;
}

void GenerationCoordinator::DiscardOperationLocked(Lock& lock, const Context& ctx,
                                                   const GenerationTaskRecord& task,
                                                   const OperationDiscard& discard) const {
  if (!discard) return;
  // The submission may have ended with its request; the removal still has to happen.
  const Context detached = WithoutCancel(ctx);
  // Callable with the lock held or free; it is released around the discard call and left as it was
  // found.
  const bool held = lock.owns_lock();
  if (held) lock.unlock();
  Error err = discard(detached);
  if (held) lock.lock();
  // There is no caller to tell, and the submission's own result stands, so a failed removal is
  // only logged.
  if (err) {
    Log().Warn("generation operation not discarded",
               {{"task_id", task.id}, {"error", err.Message()}});
  }
}

Result<generationengine::Request> GenerationCoordinator::CompactPluginReferencesLocked(
    Lock& lock, const Context& ctx, generationengine::Request request) const {
  // Tied to the root, so a shutdown also ends a compaction that is waiting with the lock released.
  internal::TiedContext compaction(ctx, state_->root);
  CountedJob compacting(state_->jobs);
  const inputs::InlineReferences references(inline_references_);
  lock.unlock();
  Result<generationengine::Request> compacted =
      references.Compact(compaction.ctx, std::move(request));
  lock.lock();
  return compacted;
}

// Registers the run, then starts its thread. On success the thread owns both release functions; on
// failure they are handed back through the reference parameters, so that the caller's guards still
// run them.
Error GenerationCoordinator::StartSyncRunLocked(
    const Context& admitted, std::function<void()>& release, std::function<void()>& release_lease,
    GenerationTaskRecord task, generationengine::ModelRoute route,
    generationengine::Request request, std::string resume_id) const {
  // Finished threads are collected here because destroying a joinable std::thread ends the
  // process. Only runs whose done flag is set are joined, so the wait under the lock covers just a
  // thread's last steps.
  std::erase_if(state_->sync_threads, [](SyncRunThread& run) {
    if (!run.done->load()) return false;
    run.thread.join();
    return true;
  });
  const std::string execution_id = tasks::ExecutionID(task);
  // Registered and counted before the thread exists. Otherwise a short run could erase its id
  // before it was inserted, and a shutdown could miss a job that was about to start.
  state_->sync_runs.insert(execution_id);
  state_->jobs.Add();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread works on its own copy, so it does not depend on the coordinator object this was
  // called on.
  GenerationCoordinator view = *this;
  // The run's to call once it started; the caller's again when no thread takes the run.
  auto releases = std::make_shared<std::pair<std::function<void()>, std::function<void()>>>(
      std::move(release), std::move(release_lease));
  Result<std::thread> thread =
      StartThread<std::thread>([view, admitted, releases, task = std::move(task),
                                route = std::move(route), request = std::move(request),
                                resume_id = std::move(resume_id), execution_id, done]() mutable {
        std::function<void()> release = std::move(releases->first);
        std::function<void()> release_lease = std::move(releases->second);
        // Nothing thrown may unwind through the run's thread, which would end the process: a run
        // that throws ends like one whose process went away, and projection settles its task.
        try {
          view.RunSyncPlugin(admitted, task, std::move(route), std::move(request), resume_id);
        } catch (const std::exception& thrown) {
          Log().Error("synchronous generation run threw",
                      {{"task_id", task.id}, {"error", std::string(thrown.what())}});
        } catch (...) {
          Log().Error("synchronous generation run threw", {{"task_id", task.id}});
        }
        // The admission is given back first, so waiting work on the route need not wait for the
        // bookkeeping below.
        if (release) release();
        CoordinatorState& state = *view.state_;
        {
          std::lock_guard<std::mutex> guard(state.mu);
          state.sync_runs.erase(execution_id);
          state.sync_run_stops.erase(execution_id);
          state.sync_runs_lost.erase(execution_id);
        }
        // The lease goes only after the run is off the lists, so that other instances do not take
        // it for gone while it is still finishing.
        if (release_lease) release_lease();
        // Stored before the job is counted off, so whoever waits for the jobs to end can already
        // see this thread as finished.
        done->store(true);
        state.jobs.Done();
      });
  // No thread means no one to run the cleanup above, so the registration and the job count are
  // undone here.
  if (!thread.ok()) {
    state_->sync_runs.erase(execution_id);
    state_->jobs.Done();
    release = std::move(releases->first);
    release_lease = std::move(releases->second);
    return Errorf("starting the generation run: %w", thread.error());
  }
  // The thread may be over already. Its entry then stays until a later start collects it or
  // another owner of the list joins it.
  state_->sync_threads.push_back(SyncRunThread{std::move(*thread), std::move(done)});
  return Error();
}

}  // namespace pluvo::service::generation::execution
