/*
 * Carries a plug-in's management action from its declaration to an answer. InvokeControl checks
 * the arguments, takes a lease and packs what the run needs into a Call, which RunCall executes on
 * the caller's thread or on a worker thread. The map of live operations, the worker count and the
 * closed flag share mu_, so shutdown and new calls see one consistent state. A run has to be
 * counted before mu_ is let go and uncounted as its last use of that lock, since CloseControls
 * waits for the count to reach zero.
 */
#include "services/server/internal/service/pluginstore/management_actions.h"

#include <chrono>
#include <utility>

#include "packages/base/confined_root.h"
#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/thread_start.h"
#include "packages/modelplugins/pluginapi/control_request.h"
#include "packages/modelplugins/pluginapi/restricted_host.h"
#include "packages/modelplugins/toolrpc/client.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/isolation.h"

namespace pluvo::service::pluginstore {

namespace api = modelplugins::pluginapi;

namespace {

constexpr size_t kScratchSuffixBytes = 8;

// The manifest's management declaration, with the agent tools' host services where it
// declares none of its own.
api::ToolManagement EffectiveManagement(const generationengine::pluginrpc::Manifest& manifest) {
  api::ToolManagement management = *manifest.management;
  const api::AgentToolsContribution* tools = manifest.AgentTools();
  // Only an absent list is filled in; a list declared empty stays empty and grants no services.
  if (!management.host_services && tools != nullptr)
    management.host_services = tools->host_services;
  return management;
}

// Gives a plug-in lease back when the scope ends unless it was handed on.
class HeldLease {
 public:
  explicit HeldLease(Release release) : release_(std::move(release)) {}
  ~HeldLease() {
    if (release_) release_();
  }
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;
  // Leaves release_ null, so the destructor does not give the same lease back a second time.
  Release Take() { return std::exchange(release_, nullptr); }

 private:
  Release release_;
};

}  // namespace

// Owns copies rather than references, because a background run moves it into a thread that
// outlives InvokeControl.
struct ManagementActions::Call {
  std::string plugin_id;
  std::string executable;
  api::ToolManagement management;
  bool connections_declared = false;
  api::ControlRequest request;
  ManagementHostFactory factory;
  Context ctx;
};

ManagementActions::ManagementActions(std::shared_ptr<ToolPlugins> plugins,
                                     std::shared_ptr<ToolConfigurations> configurations,
                                     std::string package_root, ManagementHostFactory host)
    : plugins_(std::move(plugins)),
      configurations_(std::move(configurations)),
      root_(std::move(package_root)),
      factory_(std::move(host)) {
  std::tie(control_ctx_, control_cancel_) = WithCancel(Context::Background());
  // Captures a copy of the cancel function instead of this, so the callback does not touch the
  // object itself.
  stop_with_manager_ =
      plugins_->ControlContext().AfterCancel([cancel = control_cancel_] { cancel(); });
}

ManagementActions::~ManagementActions() {
  // The background context does not end, so this wait lasts until no run is counted any more.
  CloseControls(Context::Background()).Ignore();
  stop_with_manager_.Stop();
  std::vector<Worker> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // A count of zero does not mean the threads have returned: a worker still sets its done flag
  // after EndWorker, and destroying a joinable std::thread would terminate the process. Joining
  // happens outside mu_.
  for (Worker& worker : threads) worker.thread.join();
}

Result<api::ControlResult> ManagementActions::Management(const Context& ctx,
                                                         const std::string& plugin_id) {
  std::optional<Installation> record = plugins_->Lookup(plugin_id);
  if (!record || !record->manifest.management) return Error("plugin management unavailable");
  PLUVO_ASSIGN_OR_RETURN(
      ControlResponse answer,
      InvokeControl(ctx, plugin_id, record->manifest.management->view, json::Raw("{}")));
  // A view action declared background answers with an operation and no result, so it is refused
  // here too.
  if (!answer.result || (!answer.result->view && !answer.result->connections)) {
    return Error("invalid management response");
  }
  return std::move(*answer.result);
}

Result<ControlResponse> ManagementActions::InvokeControl(const Context& ctx,
                                                         const std::string& plugin_id,
                                                         const std::string& action_id,
                                                         const json::Raw& arguments) {
  if (Error err = ctx.Err()) return err;
  // Normalised before the schema check and the hash, so empty arguments and a literal "{}" count
  // as the same input.
  const std::string args = arguments.empty() ? "{}" : arguments.text();
  std::optional<Installation> first = plugins_->Lookup(plugin_id);
  if (!first || !first->manifest.management) return Error("plugin management unavailable");
  api::ToolManagement management = EffectiveManagement(first->manifest);
  const api::ControlAction* declared = management.Action(action_id);
  if (declared == nullptr) return Error("unknown plugin management action");
  // Copied because declared points into management, which is moved into the Call further down.
  const api::ControlAction action = *declared;
  PLUVO_TRY(action.input.Check(args));

  PLUVO_ASSIGN_OR_RETURN(Release acquired, plugins_->Acquire(plugin_id));
  HeldLease lease(std::move(acquired));
  PLUVO_ASSIGN_OR_RETURN(ToolValueMap values, configurations_->ToolValues(ctx, plugin_id));
  // Looked up again now that the lease is held: the plug-in may have been replaced since the first
  // lookup, and the arguments were checked against that first manifest. A different version ends
  // the call.
  std::optional<Installation> record = plugins_->Lookup(plugin_id);
  if (!record || record->manifest.version != first->manifest.version) {
    return ErrLifecycleChanged();
  }
  Call call{.plugin_id = plugin_id,
            .executable = filepath::Join(record->directory, record->manifest.entrypoint),
            .management = std::move(management),
            .connections_declared = record->manifest.connections.has_value(),
            .request = {.id = action_id, .arguments = json::Raw(args), .values = values}};
  // The NUL byte keeps the two parts apart; without it action "run" with "12" and action "run1"
  // with "2" would both hash "run12".
  const std::string input_hash = crypto::Sha256(action_id + std::string(1, '\0') + args);

  CancelFunc cancel;
  ControlResponse answer;
  std::string operation_id;
  {
    std::unique_lock lock(mu_);
    // Tested under the same lock that later raises workers_, so a call is either refused here or
    // waited for by CloseControls.
    if (closed_ || control_ctx_.Done() || !factory_) return Error("management host unavailable");
    if (action.background) {
      for (const auto& [id, live] : operations_) {
        // Finished operations can remain in the map when their last receipt could not be written;
        // skipping them by state lets the plug-in start a new one.
        if (live.value.plugin_id != plugin_id ||
            (live.value.state != kControlRunning && live.value.state != kControlCanceling)) {
          continue;
        }
        // A live operation with the same hash is joined and answered as it stands; different input
        // is refused while it runs. Either way this call's own lease goes back through HeldLease.
        if (live.input_hash != input_hash) return ErrLifecycleChanged();
        return ControlResponse{.operation = live.value};
      }
    }
    call.factory = factory_;
    // Both branches derive from control_ctx_ and not from ctx, so a background run survives its
    // caller. A time-out of zero or less sets no deadline.
    if (action.timeout_seconds > 0) {
      std::tie(call.ctx, cancel) =
          WithTimeout(control_ctx_, std::chrono::seconds(action.timeout_seconds));
    } else {
      std::tie(call.ctx, cancel) = WithCancel(control_ctx_);
    }
    if (action.background) {
      PLUVO_ASSIGN_OR_RETURN(operation_id, NewControlOperationID());
      pluginstore::ControlOperation operation{.id = operation_id,
                                              .plugin_id = plugin_id,
                                              .action = action_id,
                                              .state = std::string(kControlRunning),
                                              .started_at = Time::Now()};
      // The receipt is written before the operation enters the map or a thread starts, so a failed
      // write leaves nothing running.
      if (Error err = SaveControl(operation, true)) {
        cancel();
        return err;
      }
      operations_[operation_id] = LiveOperation{
          .value = operation, .input_hash = input_hash, .cancel = cancel, .cancellable = true};
      answer.operation = std::move(operation);
    }
    ++workers_;
  }

  if (!action.background) {
    // The run's context does not descend from ctx, so the caller's cancellation is forwarded by
    // hand.
    CancelRegistration caller_gone = ctx.AfterCancel([cancel] { cancel(); });
    Result<api::ControlResult> result = RunCall(call);
    caller_gone.Stop();
    cancel();
    // The lease goes back before the run is uncounted, so once CloseControls sees zero workers
    // this lease is no longer held.
    lease.Take()();
    EndWorker();
    if (!result.ok()) return result.error();
    return ControlResponse{.result = std::move(*result)};
  }

  // Called while the plug-in runs; takes mu_ because InvokeControl and FinishBackground use the
  // same map entry. A report for an operation no longer in the map is dropped without an error.
  call.request.progress = [this, operation_id](const api::ControlProgress& progress) -> Error {
    std::lock_guard lock(mu_);
    auto it = operations_.find(operation_id);
    if (it == operations_.end()) return Error();
    it->second.value.progress = progress;
    return SaveControl(it->second.value, false);
  };
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto release = lease.Take();
  // Kept apart because call is moved into the thread's closure, while the failure path below still
  // needs the context.
  const Context call_ctx = call.ctx;
  Result<std::thread> worker =
      StartThread<std::thread>([this, call = std::move(call), cancel, release, operation_id, done] {
        Result<api::ControlResult> result = RunCall(call);
        // Has to come before cancel(): FinishBackground reads the context to tell canceled from
        // failed, and cancelling first would turn every failure into canceled.
        FinishBackground(operation_id, call.ctx, result);
        cancel();
        release();
        EndWorker();
        // Set last, after the final use of mu_, so ReapWorkers can join this thread while holding
        // that lock.
        done->store(true);
      });
  if (!worker.ok()) {
    // The operation ends failed at once, as one whose run could not begin.
    Error err = Errorf("starting the management action: %w", worker.error());
    FinishBackground(operation_id, call_ctx, err);
    cancel();
    release();
    EndWorker();
    return err;
  }
  std::lock_guard lock(mu_);
  // Finished threads are collected only when another background action starts, or in the
  // destructor.
  ReapWorkers();
  threads_.push_back({.thread = std::move(*worker), .done = std::move(done)});
  return answer;
}

Result<api::ControlResult> ManagementActions::RunCall(const Call& call) {
  // Stands as an error until the plug-in has answered, so a run that stops early has no empty
  // success to return.
  Result<api::ControlResult> result = Error("management action did not run");
  Error err = PluginCall(call.plugin_id, "management", [&]() -> Error {
    PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
    PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(kScratchSuffixBytes));
    const std::string scratch = ".control-" + suffix;
    PLUVO_TRY(root.Mkdir(scratch, 0700));
    // Guards run in reverse order of declaration: the host ends first, then its scratch directory
    // is removed, and root closes last.
    OnExit remove_scratch([&] { root.RemoveAll(scratch).Ignore(); });

    PLUVO_ASSIGN_OR_RETURN(api::ToolCallHost host,
                           call.factory(call.ctx, call.plugin_id, filepath::Join(root_, scratch)));
    OnExit end_host([&end = host.release] {
      if (end) end();
    });

    api::ControlRequest request = call.request;
    // A factory may supply no host, and the request then goes out without one. With a host but no
    // declared services the allowed list is empty.
    if (host.host) {
      request.host = std::make_shared<api::RestrictedHost>(
          host.host, call.management.host_services.value_or(std::vector<std::string>{}));
    }
    result =
        modelplugins::toolrpc::Client{.executable = call.executable, .args = call.management.args}
            .Control(call.ctx, request);
    if (!result.ok()) return result.error();
    PLUVO_TRY(result->Validate(call.management));
    // A view that names a queue target counts as managing connections, just like a result that
    // carries them.
    const bool manages_connections =
        result->connections || (result->view && !result->view->queue_target.empty());
    if (manages_connections && !call.connections_declared) {
      return Error("connection management was not declared");
    }
    return Error();
  });
  // Checked first because result may hold a successful answer that then failed validation.
  if (err) return err;
  return result;
}

void ManagementActions::FinishBackground(const std::string& operation_id, const Context& action_ctx,
                                         const Result<api::ControlResult>& result) {
  std::lock_guard lock(mu_);
  auto it = operations_.find(operation_id);
  if (it == operations_.end()) return;
  pluginstore::ControlOperation& operation = it->second.value;
  // Success is tested before the context, so an action that finished despite a late cancel still
  // reads succeeded.
  if (result.ok()) {
    operation.state = std::string(kControlSucceeded);
    operation.result = *result;
  } else {
    operation.state = std::string(action_ctx.Done() ? kControlCanceled : kControlFailed);
  }
  operation.finished_at = Time::Now();
  it->second.cancellable = false;
  if (Error err = SaveControl(operation, false)) {
    // Kept in memory, so readers see the failure rather than a stale receipt.
    operation.state = std::string(kControlFailed);
    operation.result.reset();
    return;
  }
  // The saved receipt now holds the final state, so the live entry can go and the plug-in is free
  // for its next operation.
  operations_.erase(it);
}

void ManagementActions::EndWorker() {
  std::lock_guard lock(mu_);
  if (--workers_ == 0) idle_.notify_all();
}

void ManagementActions::ReapWorkers() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = threads_.erase(it);
  }
}

Error ManagementActions::CloseControls(const Context& ctx) {
  // Cancels before taking mu_. InvokeControl also tests control_ctx_, so no new run slips in
  // before closed_ is set.
  control_cancel_();
  // The condition variable cannot see ctx end, so this wakes it. Locking mu_ keeps the
  // notification from falling between the predicate check and the wait.
  CancelRegistration wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    idle_.notify_all();
  });
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [&] { return workers_ == 0 || ctx.Done(); });
  const bool idle = workers_ == 0;
  // Unlocked before Stop, so a wake callback blocked on mu_ can finish.
  lock.unlock();
  wake.Stop();
  return idle ? Error() : ctx.Err();
}

void ManagementActions::FillHooks(ToolHooks* hooks) {
  // Once the actions are gone the hook does nothing; while it runs, the locked pointer keeps them
  // alive.
  hooks->close_controls = [weak = weak_from_this()](const Context& ctx) {
    if (std::shared_ptr<ManagementActions> actions = weak.lock()) {
      actions->CloseControls(ctx).Ignore();
    }
  };
}

}  // namespace pluvo::service::pluginstore
