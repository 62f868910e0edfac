/*
 * Runs the life of the coordinator and answers questions about its work in flight. Install comes
 * first, then Start, and Close cancels the root context, waits for jobs, joins the run threads and
 * closes the runtime in that order. ForAccount copies the coordinator and narrows its services to
 * an account, while the copies keep sharing one CoordinatorState, whose mutex guards the tables of
 * running work.
 */
#include "services/server/internal/service/generation/execution/coordinator.h"

#include <nlohmann/json.hpp>

#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"

namespace pluvo::service::generation::execution {

// The static is built on first use and is one object for the whole process, which lets callers
// match a returned error with Is.
const Error& ErrTaskMissing() {
  static const Error err = Sentinel("generation task not found");
  return err;
}

const Error& ErrClosing() {
  static const Error err = Sentinel("生成服务正在关闭");
  return err;
}

const Error& ErrConversationChanged() {
  static const Error err = Sentinel("生成会话正在删除或已经改变，请重新选择会话");
  return err;
}

void JobCounter::Add() {
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
}

// Pairs with exactly one earlier Add. Waiters are woken only when the count reaches zero.
void JobCounter::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

// True means drained, even when the context ended at the same moment; false means that jobs are
// still running.
bool JobCounter::WaitZero(const Context& ctx) {
  // The context's end wakes the waiter through the same condition variable.
  CancelRegistration wake = ctx.AfterCancel([this] {
    // Taking the mutex before notifying closes the gap between a waiter's check and its sleep, in
    // which the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0 || ctx.Done(); });
  bool drained = count_ == 0;
  // The callback takes the same mutex, so it is released before Stop: a Stop that waits for a
  // running callback would otherwise never return.
  lock.unlock();
  wake.Stop();
  return drained;
}

GenerationCoordinator::GenerationCoordinator(CoordinatorDependencies deps)
    : state_(std::make_shared<CoordinatorState>()),
      runtime_err_(std::make_shared<Error>()),
      store_(std::move(deps.store)),
      inline_references_(std::move(deps.inline_references)),
      bind_inline_references_(std::move(deps.bind_inline_references)),
      notifications_(std::move(deps.notifications)),
      media_assets_(std::move(deps.media_assets)),
      transcripts_(std::move(deps.transcripts)),
      sync_run_leases_(std::move(deps.sync_run_leases)) {
  if (sync_run_leases_) {
    // The listener holds the state weakly, so the lease object does not keep it alive and a late
    // report finds nothing to do.
    std::weak_ptr<CoordinatorState> weak = state_;
    sync_run_leases_->OnLost([weak](const std::string& key) {
      std::shared_ptr<CoordinatorState> state = weak.lock();
      if (!state || !key.starts_with(kSyncRunLeasePrefix)) return;
      // For example, "sync-run:e1" gives "e1".
      const std::string execution_id = key.substr(std::string_view(kSyncRunLeasePrefix).size());
      std::lock_guard<std::mutex> lock(state->mu);
      if (!state->sync_runs.contains(execution_id)) return;
      // The loss is recorded before the run is stopped, so the run can find the reason when it
      // ends. The stop is called with the state's mutex held and must not take it again.
      state->sync_runs_lost.insert(execution_id);
      if (auto stop = state->sync_run_stops.find(execution_id);
          stop != state->sync_run_stops.end()) {
        stop->second();
      }
    });
  }
}

void GenerationCoordinator::Install(std::shared_ptr<ExecutionRuntime> runtime, Error init_err,
                                    InputResolver resolve_inputs) {
  if (runtime) runtime->SetInputResolver(std::move(resolve_inputs));
  auto [root, cancel] = WithCancel(Context::Background());
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->root = root;
  state_->cancel_root = cancel;
  state_->closing = false;
  state_->sync_runs.clear();
  state_->archives.clear();
  state_->writes.clear();
  state_->admissions.clear();
  state_->mutations.clear();
  state_->conversation_mutations.clear();
  state_->conversation_preparations.clear();
  // The runtime pointer belongs to this object alone, so views made before Install keep their old
  // one. The error is written into the shared object and reaches them too.
  runtime_ = std::move(runtime);
  *runtime_err_ = std::move(init_err);
}

Error GenerationCoordinator::InitializationError() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return *runtime_err_;
}

Error GenerationCoordinator::Start(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (*runtime_err_) return *runtime_err_;
  }
  if (!runtime_) return Errorf("generation plugins are not installed");
  // Called without the lock, so other calls can go on while the runtime starts.
  Error err = runtime_->Start(ctx);
  std::lock_guard<std::mutex> lock(state_->mu);
  *runtime_err_ = err;
  return err;
}

Error GenerationCoordinator::Close(const Context& ctx) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    cancel = state_->cancel_root;
    // Set before the root is cancelled, so work that wakes up from the cancellation already sees
    // the coordinator closing.
    state_->closing = true;
  }
  cancel();
  // On this early return the run threads stay in the state, where a later Close finds them.
  if (!state_->jobs.WaitZero(ctx)) return ctx.Err();
  std::vector<SyncRunThread> runs;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The threads are moved out and joined without the lock, because a run that is ending needs it
    // to leave the tables.
    runs.swap(state_->sync_threads);
  }
  for (SyncRunThread& run : runs) {
    if (run.thread.joinable()) run.thread.join();
  }
  return runtime_ ? runtime_->Close(ctx) : Error();
}

// A service that is null stays null in the view. Without a binder the view keeps the shared inline
// references.
GenerationCoordinator GenerationCoordinator::ForAccount(std::string_view account_id) const {
  GenerationCoordinator view = *this;
  view.account_id_ = std::string(account_id);
  if (store_) view.store_ = std::make_shared<const tasks::Service>(store_->ForAccount(account_id));
  // An account's inline references belong in that account's library.
  if (inline_references_ && bind_inline_references_) {
    view.inline_references_ = bind_inline_references_(account_id);
  }
  if (media_assets_) {
    view.media_assets_ =
        std::make_shared<const media::MediaAssets>(media_assets_->ForAccount(account_id));
  }
  if (notifications_) view.notifications_ = notifications_->ForAccount(account_id);
  return view;
}

std::pair<Context, GenerationCoordinator> GenerationCoordinator::TaskContext(
    const Context& ctx, const GenerationTaskRecord& task) const {
  // Provider calls read the execution they serve from the context, so work the unbound
  // coordinator starts still acts for the task's owner.
  Context out = ctx;
  if (!task.owner_account_id.empty()) out = domain::WithAccount(out, task.owner_account_id);
  out = domain::WithAccountGenerationExecution(out, {.task_id = task.id,
                                                     .execution_id = tasks::ExecutionID(task),
                                                     .project_id = task.project_id});
  if (!task.owner_account_id.empty()) return {out, ForAccount(task.owner_account_id)};
  return {out, *this};
}

bool GenerationCoordinator::AdmissionPending(std::string_view task_id) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->admissions.contains(strings::TrimSpaceCopy(task_id));
}

Error GenerationCoordinator::CommitImported(const Context& ctx, GenerationTaskRecord task) const {
  // Whatever owner the record came with is replaced. In the unbound coordinator the owner becomes
  // empty.
  task.owner_account_id = account_id_;
  Lock lock(state_->mu);
  return UpsertPluginTaskLocked(lock, ctx, std::move(task));
}

Result<int64_t> GenerationCoordinator::CountActive(const Context& ctx) const {
  if (!store_) return Errorf("generation task service is nil");
  return store_->CountActive(ctx);
}

// The tables are checked first, and the lock is dropped before the store and the runtime are
// asked.
std::pair<bool, Error> GenerationCoordinator::WorkspaceBusy(const Context& ctx) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    const CoordinatorState& s = *state_;
    if (!s.sync_runs.empty() || !s.archives.empty() || !s.writes.empty() || !s.admissions.empty() ||
        !s.mutations.empty() || !s.conversation_preparations.empty() ||
        !s.conversation_mutations.empty()) {
      return {true, Error()};
    }
  }
  Result<int64_t> active = CountActive(ctx);
  // A count that fails is answered as busy, so a caller that looks only at the flag does not take
  // the workspace for idle.
  if (!active.ok()) return {true, active.error()};
  if (*active > 0) return {true, Error()};
  if (runtime_) return runtime_->AnyBusy(ctx);
  return {false, Error()};
}

std::optional<generationengine::ModelRoute> GenerationCoordinator::TaskRoute(
    const GenerationTaskRecord& task) const {
  if (runtime_) {
    if (auto route = runtime_->FindRoute(task.route_id)) return route;
  }
  // Without an execution id there is nothing to read, so no substitute route is built.
  if (tasks::ExecutionID(task).empty()) return std::nullopt;
  generationengine::ModelRoute route;
  route.id = task.route_id;
  route.family_id = task.family_id;
  route.version_id = task.version_id;
  route.kind = generationengine::Kind(task.kind);
  route.provider = task.provider;
  route.model = task.model;
  // Asynchronous unless the task's parameters hold a boolean that says otherwise; a missing or
  // non-boolean value leaves it true.
  route.async = true;
  auto async = task.params.find(std::string(domain::generationrecords::kParamPluginAsync));
  if (async != task.params.end() && async->second.get().is_boolean()) {
    route.async = async->second.get().get<bool>();
  }
  return route;
}

bool GenerationCoordinator::AsyncTask(const GenerationTaskRecord& task) const {
  auto route = TaskRoute(task);
  // A task without any route counts as not asynchronous.
  return route && route->async;
}

}  // namespace pluvo::service::generation::execution
