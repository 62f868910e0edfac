// Synchronous plug-in runs: the provider of a route that is not asynchronous is called once,
// on the run's own thread, within the route's time budget, while image routes report the
// images produced so far. The run marks its task running first and, at the end, fails it or
// checkpoints and archives the result, once its text is within bounds and its inline content
// is in the artifact store. The cancellation group lets a cancel request stop a local run or
// text stream at once.
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/generationengine/progress.h"
#include "packages/generationengine/runtime/registry.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/calllog/provider_call.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/message.h"
#include "services/server/internal/service/generation/execution/progress_host.h"
#include "services/server/internal/service/generation/execution/reserved_params.h"
#include "services/server/internal/service/generation/results/checkpoint.h"
#include "services/server/internal/service/generation/results/failure_details.h"
#include "services/server/internal/service/generation/results/progress_rules.h"
#include "services/server/internal/service/generation/results/progress_writer.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {

namespace {

namespace gen = generationengine;
namespace dg = domain::generationrecords;

// Moving a result's inline content into the artifact store: a local file write.
constexpr auto kResultKeepLimit = std::chrono::seconds(120);
constexpr std::string_view kSyncRunningMessage = "生成请求正在运行，可以安全刷新页面。";
constexpr std::string_view kSyncCheckpointUnreadable =
    "生成结果的恢复记录无法读取，已停止保存；请保留记录并检查数据，不要重复生成。";

// The task as this run may still write it: present, active and of the run's execution.
std::optional<GenerationTaskRecord> CurrentRunTask(const tasks::Service& store,
                                                   const std::string& task_id,
                                                   const std::string& execution_id) {
  Result<std::pair<GenerationTaskRecord, bool>> read = store.Get(task_id);
  if (!read.ok() || !read->second) return std::nullopt;
  if (!tasks::IsActiveGenerationStatus(read->first.status)) return std::nullopt;
  if (tasks::ExecutionID(read->first) != execution_id) return std::nullopt;
  return std::move(read->first);
}

// The lease of a synchronous run among the instances of one store.
std::string SyncRunLeaseKey(const std::string& execution_id) {
  return std::string(kSyncRunLeasePrefix) + execution_id;
}

}  // namespace

Result<std::function<void()>> GenerationCoordinator::HoldSyncRunLocked(
    const Context& ctx, const std::string& execution_id) const {
  if (!sync_run_leases_ || execution_id.empty()) return std::function<void()>();
  const std::string key = SyncRunLeaseKey(execution_id);
  if (Error err = sync_run_leases_->Acquire(ctx, key)) {
    return Errorf("生成任务暂时无法登记，请稍后重试: %w", err);
  }
  return std::function<void()>([leases = sync_run_leases_, key] { leases->Release(key); });
}

const Error& ErrSyncRunLeaseLost() {
  static const Error kErr =
      Sentinel("与数据库的连接中断，这次生成已停止，将由其他服务实例结束", ErrorKind::kUnavailable);
  return kErr;
}

bool GenerationCoordinator::SyncRunAliveLocked(const std::string& execution_id) const {
  if (execution_id.empty()) return false;
  if (state_->sync_runs.contains(execution_id)) return true;
  if (!sync_run_leases_) return false;
  const std::string key = SyncRunLeaseKey(execution_id);
  Result<bool> claimed = sync_run_leases_->Claim(state_->root, key);
  if (!claimed.ok()) {
    Log().Warn("generation run lease unreadable",
               {{"execution_id", execution_id}, {"error", claimed.error().Message()}});
    return true;
  }
  if (!*claimed) return true;  // another instance runs it and renews its lease
  // Nobody holds it: the run is gone with its instance. The claim only settled that.
  sync_run_leases_->Release(key);
  return false;
}

std::function<void()> GenerationCoordinator::RegisterCancellation(
    std::string_view task_id, std::function<void()> cancel) const {
  if (!state_) return [] {};
  return state_->cancellations.Register(task_id, std::move(cancel));
}

void GenerationCoordinator::CancelActive(std::string_view task_id) const {
  if (state_) state_->cancellations.CancelActive(task_id);
}

void GenerationCoordinator::RunSyncPlugin(const Context& ctx, GenerationTaskRecord task,
                                          gen::ModelRoute route, gen::Request request,
                                          const std::string& resume_id) const {
  auto [task_ctx, view] = TaskContext(ctx, task);
  if (view.account_id_ != account_id_) {
    view.RunSyncPlugin(ctx, std::move(task), std::move(route), std::move(request), resume_id);
    return;
  }
  if (!store_) return;
  const std::string execution_id = tasks::ExecutionID(task);
  auto [run_ctx, cancel_run] = WithCancel(task_ctx);
  // Declared in reverse order of their release: the lock goes first, then the
  // cancellation's registration, then the run context.
  OnExit cancel_on_exit([cancel_run] { cancel_run(); });
  struct Unregister {
    std::function<void()> unregister = [] {};
    ~Unregister() { unregister(); }
  } unregister;
  Lock lock(state_->mu);

  auto settle_unsubmitted = [&] {
    if (LeavesUnsentRunLocked(run_ctx, task)) {
      Log().Info("an unsent generation run is left to the next start or another instance",
                 {{"task_id", task.id}, {"execution_id", execution_id}});
      return;
    }
    if (Error err = SettleUnsubmittedPluginTaskLocked(lock, run_ctx, task)) {
      Log().Error("unstarted synchronous generation could not be settled",
                  {{"task_id", task.id}, {"error", err}});
    }
  };
  if (!WaitPluginTaskWriteLocked(lock, run_ctx, task.id)) {
    settle_unsubmitted();
    return;
  }
  std::optional<GenerationTaskRecord> current = CurrentRunTask(*store_, task.id, execution_id);
  if (!current) return;
  if (run_ctx.Done()) {
    settle_unsubmitted();
    return;
  }
  unregister.unregister = RegisterCancellation(task.id, [cancel_run] { cancel_run(); });
  state_->sync_run_stops[execution_id] = [cancel_run] { cancel_run(); };
  Result<Rewrite> running = RewritePluginTaskLocked(
      lock, run_ctx, /*finishing=*/false,
      [](GenerationTaskRecord row) {
        row.status = "running";
        row.message = std::string(kSyncRunningMessage);
        return row;
      },
      *current);
  if (!running.ok() || !running->written || run_ctx.Done()) {
    settle_unsubmitted();
    return;
  }
  lock.unlock();

  gen::Response response;
  Error run_err;
  // Set once a progress report is saved: the answer is then merged with what was reported.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  // Set once the call leaves its queue to be sent.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  Result<gen::Response> generated =
      CallSyncProvider(run_ctx, route, request, task.id, execution_id, reported, sent, resume_id);
  if (generated.ok()) {
    response = std::move(generated).value();
  } else {
    run_err = generated.error();
  }
  // Kept before the lock is taken again, since moving inline content writes files. Reported
  // images are compared with the answer as given, so that stays for the merge. Like the
  // outcome's write, the move outlives a cancel or the coordinator's close.
  gen::Response given;
  if (!run_err) {
    if (reported->load()) given = response;
    auto [keep_ctx, cancel_keep] = WithTimeout(Context::Background(), kResultKeepLimit);
    Result<gen::Response> kept = KeepableResult(keep_ctx, execution_id, std::move(response));
    cancel_keep();
    if (kept.ok()) {
      response = std::move(kept).value();
    } else {
      run_err = kept.error();
    }
  }

  lock.lock();
  if (run_err && !sent->load() && LeavesUnsentRunLocked(run_ctx, task)) {
    // Stopped while it waited for its slot: the provider never had it.
    Log().Info("a generation run stopped before it was sent is left to the next start",
               {{"task_id", task.id}, {"execution_id", execution_id}});
    return;
  }
  bool taken_back = false;
  if (state_->sync_runs_lost.contains(execution_id) && !run_err) {
    // The provider's answer is in hand: kept, when no other instance took the run meanwhile.
    lock.unlock();
    Result<bool> again =
        sync_run_leases_->Reclaim(WithoutCancel(run_ctx), SyncRunLeaseKey(execution_id));
    lock.lock();
    if (again.ok() && *again) {
      state_->sync_runs_lost.erase(execution_id);
      taken_back = true;
      Log().Info("a generation run took its lost lease back to keep the provider's answer",
                 {{"task_id", task.id}, {"execution_id", execution_id}});
    }
  }
  if (state_->sync_runs_lost.contains(execution_id)) {
    // Another instance may hold the run now: the task is no longer this one's to write.
    Log().Warn("synchronous generation run stopped: its lease was lost",
               {{"task_id", task.id}, {"execution_id", execution_id}});
    return;
  }
  // The outcome is recorded even when the run was cancelled or the coordinator closes.
  (void)WaitPluginTaskWriteLocked(lock, Context::Background(), task.id);
  current = CurrentRunTask(*store_, task.id, execution_id);
  if (!current) return;
  // A run taken back was stopped by its loss: its answer is kept all the same.
  const Context record_ctx = taken_back ? WithoutCancel(run_ctx) : run_ctx;
  RecordSyncOutcomeLocked(lock, record_ctx, *current, std::move(run_err), std::move(response),
                          given);
}

Result<gen::Response> GenerationCoordinator::CallSyncProvider(
    const Context& run_ctx, const gen::ModelRoute& route, const gen::Request& request,
    const std::string& task_id, const std::string& execution_id,
    const std::shared_ptr<std::atomic<bool>>& reported,
    const std::shared_ptr<std::atomic<bool>>& sent, const std::string& resume_id) const {
  Result<std::shared_ptr<gen::Provider>> provider =
      runtime_
          ? runtime_->Provider(run_ctx, route.id)
          : Result<std::shared_ptr<gen::Provider>>(Errorf("generation plugins are not installed"));
  if (!provider.ok()) return provider.error();
  // Shared with the progress sink, which a provider may still call from another thread.
  auto accepting = std::make_shared<std::atomic<bool>>(true);
  Context call_ctx = gen::runtime::WithExecutionTimeout(
      run_ctx, gen::ExecutionTimeout(route.execution_budget, request.params));
  if (route.kind == "image") {
    const GenerationCoordinator owner = *this;
    call_ctx = gen::WithProgressSink(
        call_ctx, [owner, accepting, reported, task_id, execution_id, model = route.model](
                      const Context& report_ctx, const gen::ProgressUpdate& update) {
          Lock progress_lock(owner.state_->mu);
          CoordinatorProgressHost host(owner, progress_lock);
          Error err = results::PersistPluginProgress(report_ctx, host,
                                                     {.task_id = task_id,
                                                      .execution_id = execution_id,
                                                      .route_model = model,
                                                      .accepting = accepting.get(),
                                                      .update = update});
          if (!err) reported->store(true);
          return err;
        });
    call_ctx =
        gen::WithResumeSink(call_ctx,
                            [owner, accepting, task_id, execution_id](
                                const Context& report_ctx, const std::string& resume_id) -> Error {
                              if (!accepting->load()) {
                                return results::ErrProgressAfterFinalResponse();
                              }
                              Lock resume_lock(owner.state_->mu);
                              return owner.SaveResumeIDLocked(resume_lock, report_ctx, task_id,
                                                              execution_id, resume_id);
                            });
  }
  {
    const GenerationCoordinator owner = *this;
    call_ctx = gen::WithSendSink(
        call_ctx, [owner, sent, task_id, execution_id](const Context& send_ctx) -> Error {
          Lock send_lock(owner.state_->mu);
          return owner.MarkSendingLocked(send_lock, send_ctx, task_id, execution_id, *sent);
        });
  }
  if (!resume_id.empty()) {
    // Taken up from a run that died: only the result is read again, by the provider's id.
    Result<gen::Response> read = (*provider)->Get(call_ctx, resume_id);
    accepting->store(false);
    return read;
  }
  Result<gen::Response> generated =
      calllog::GenerateWithProvider(call_ctx, **provider, "plugin", task_id, request);
  accepting->store(false);
  return generated;
}

Error GenerationCoordinator::RewriteOwnRunTaskLocked(Lock& lock, const Context& ctx,
                                                     const std::string& task_id,
                                                     const std::string& execution_id,
                                                     const TaskChange& change) const {
  if (!store_ || !state_->sync_runs.contains(execution_id) ||
      state_->sync_runs_lost.contains(execution_id)) {
    return results::ErrProgressRunGone();
  }
  if (!WaitPluginTaskWriteLocked(lock, ctx, task_id)) return ctx.Err();
  std::optional<GenerationTaskRecord> current = CurrentRunTask(*store_, task_id, execution_id);
  if (!current) return results::ErrProgressTaskClosed();
  PLUVO_ASSIGN_OR_RETURN(Rewrite saved,
                         RewritePluginTaskLocked(lock, ctx, /*finishing=*/false, change, *current));
  if (!saved.written) return results::ErrProgressTaskClosed();
  return Error();
}

Error GenerationCoordinator::SaveResumeIDLocked(Lock& lock, const Context& ctx,
                                                const std::string& task_id,
                                                const std::string& execution_id,
                                                const std::string& resume_id) const {
  const json::Value receipt(
      nlohmann::ordered_json{{"executionId", execution_id}, {"id", resume_id}});
  return RewriteOwnRunTaskLocked(lock, ctx, task_id, execution_id, [&](GenerationTaskRecord row) {
    row.params[std::string(dg::kParamPluginResume)] = receipt;
    return row;
  });
}

Error GenerationCoordinator::MarkSendingLocked(Lock& lock, const Context& ctx,
                                               const std::string& task_id,
                                               const std::string& execution_id,
                                               std::atomic<bool>& sent) const {
  // Gone before the call goes: a run found later never sends it a second time.
  PLUVO_TRY(RewriteOwnRunTaskLocked(lock, ctx, task_id, execution_id, [](GenerationTaskRecord row) {
    row.params.erase(std::string(dg::kParamPluginRequest));
    return row;
  }));
  sent.store(true);
  return Error();
}

bool GenerationCoordinator::LeavesUnsentRunLocked(const Context& run_ctx,
                                                  const GenerationTaskRecord& task) const {
  const std::string execution_id = tasks::ExecutionID(task);
  // What ends a run but its user's cancel: the server's stop or the loss of its lease.
  const bool stopped = run_ctx.Done() || state_->closing || state_->root.Done() ||
                       state_->sync_runs_lost.contains(execution_id);
  // A cancel or delete of the task holds its mutation: that ends the run, and the task with it.
  if (!stopped || state_->mutations.contains(task.id) || !UnsentRequest(task.params)) {
    return false;
  }
  const std::string conversation = strings::TrimSpaceCopy(task.conversation_id);
  if (!conversation.empty() && state_->conversation_mutations.contains(conversation)) {
    return false;
  }
  Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(task.id);
  return read.ok() && read->second && tasks::IsActiveGenerationStatus(read->first.status) &&
         tasks::ExecutionID(read->first) == execution_id &&
         UnsentRequest(read->first.params).has_value();
}

namespace {

// The provider's resume id of the task's own execution; empty when there is none.
std::string ResumeID(const GenerationTaskRecord& task, const std::string& execution_id) {
  auto it = task.params.find(std::string(dg::kParamPluginResume));
  if (it == task.params.end()) return "";
  const nlohmann::ordered_json& receipt = it->second.get();
  if (!receipt.is_object() || !receipt.contains("executionId") || !receipt.contains("id") ||
      !receipt["executionId"].is_string() || !receipt["id"].is_string() ||
      receipt["executionId"].get<std::string>() != execution_id) {
    return "";
  }
  return receipt["id"].get<std::string>();
}

}  // namespace

bool GenerationCoordinator::ResumeSyncRunLocked(const GenerationTaskRecord& task,
                                                const gen::ModelRoute& route) const {
  const std::string execution_id = tasks::ExecutionID(task);
  if (execution_id.empty() || !runtime_ || state_->closing) return false;
  const std::string resume_id = ResumeID(task, execution_id);
  // A run that never reached its call is run again from the request kept with it; one that
  // may have reached the provider only when the provider left an id to read its result by.
  std::optional<gen::Request> unsent;
  if (resume_id.empty()) {
    unsent = UnsentRequest(task.params);
    if (!unsent) return false;
  }
  const Context base = TaskContext(state_->root, task).first;
  Result<RuntimeAdmission> admitted = runtime_->Admit(base, route.id);
  if (!admitted.ok()) return true;  // no room on the route yet
  std::function<void()> release = admitted->release;
  Result<std::function<void()>> held = HoldSyncRunLocked(admitted->ctx, execution_id);
  if (!held.ok()) {
    // Another instance took it up first, or the leases cannot be reached now.
    if (release) release();
    return true;
  }
  std::function<void()> release_lease = std::move(held).value();
  if (Error err = StartSyncRunLocked(admitted->ctx, release, release_lease, task, route,
                                     unsent ? std::move(*unsent) : gen::Request{}, resume_id)) {
    if (release) release();
    if (release_lease) release_lease();
    Log().Error("a generation run of a stopped instance could not be taken up",
                {{"task_id", task.id}, {"error", err}});
    return false;
  }
  Log().Info("a generation run of a stopped instance is taken up",
             {{"task_id", task.id}, {"execution_id", execution_id}});
  return true;
}

void GenerationCoordinator::RecordSyncOutcomeLocked(Lock& lock, const Context& run_ctx,
                                                    const GenerationTaskRecord& current,
                                                    Error run_err, gen::Response response,
                                                    const gen::Response& given) const {
  if (results::HasCheckpoint(current)) {
    Result<results::Checkpoint> checkpoint = results::ReadCheckpoint(current);
    if (!checkpoint.ok()) {
      GenerationTaskRecord marked = current;
      marked.message = std::string(kSyncCheckpointUnreadable);
      marked.error_code = std::string(kErrorCodePluginResultInvalid);
      (void)WriteObservedPluginTaskLocked(lock, state_->root, /*finishing=*/false, current,
                                          std::move(marked));
      return;
    }
    if (checkpoint->progress) {
      gen::Response merged = results::MergeProgressResult(run_err, *checkpoint, given);
      // Assets taken from the answer as given are stored as kept: the same bytes.
      for (size_t i = 0; !run_err && i < merged.assets.size() && i < given.assets.size(); ++i) {
        if (merged.assets[i] == given.assets[i]) merged.assets[i] = response.assets[i];
      }
      response = std::move(merged);
      run_err = Error();
    }
  }

  if (run_err) {
    FailPluginResultLocked(lock, current, "plugin", run_err);
    return;
  }

  Result<GenerationTaskRecord> checkpointed = CheckpointPluginResultLocked(lock, current, response);
  if (!checkpointed.ok()) {
    Log().Error("plugin result could not be persisted",
                {{"task_id", current.id}, {"error", checkpointed.error()}});
    if (!ResultWriteMayRecover(checkpointed.error())) {
      FailPluginResultLocked(lock, current, "plugin",
                             Errorf("生成结果无法保存: %w", checkpointed.error()));
    }
    return;
  }
  ArchivePluginResultLocked(lock, run_ctx, *checkpointed);
}

}  // namespace pluvo::service::generation::execution
