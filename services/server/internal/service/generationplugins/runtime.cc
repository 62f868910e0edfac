/*
 * Builds the generation runtime around a plug-in registry and, when a store is given, a task
 * manager, then runs its lifecycle, catalog refreshes and plug-in admission. Work enters through
 * Begin, which checks the state under mu_ and raises active_; the returned release lowers it
 * again. Start recovers through the manager, switches to running and starts the refresh thread.
 * Close marks the state closed and cancels ctx_, which ends the linked call contexts, and the
 * closer waits for active_ to reach 0 before it closes manager, registry and store. A null
 * registry_ marks an absent runtime.
 */
#include "services/server/internal/service/generationplugins/runtime.h"

#include <atomic>
#include <exception>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/service/generationplugins/catalog_guards.h"
#include "services/server/internal/service/generationplugins/isolated_store.h"

namespace pluvo::service::generationplugins {
namespace {

using generationengine::Plugin;
using generationengine::tasks::ErrManagerClosed;
using generationengine::tasks::ErrManagerNotStarted;
using generationengine::tasks::ErrManagerStarting;

// The pause between two looks for due catalogs, not a catalog's own reload interval:
// RefreshDueCatalogs decides what is due at each tick.
constexpr auto kCatalogRefreshTick = std::chrono::seconds(1);

// What an admitted piece of work carries in its context; only this file can read or make it.
struct ActiveAdmission {
  // Compared by address, so a context admitted by one Runtime gives no admission on another.
  const Runtime* runtime = nullptr;
  std::string route_id;
  // Shared with the release closure, because contexts can outlive the admission: once it reads
  // false, a copy of the context no longer counts as admitted.
  std::shared_ptr<std::atomic<bool>> active;
};
const ContextKey<ActiveAdmission> kAdmissionKey;

}  // namespace

// A function-local static is built on first use, under the language's thread-safe initialisation,
// and each call returns the same object. The sentinels below follow the same pattern.
const Error& ErrPluginsUnavailable() {
  static const Error err = Sentinel("generation plugins unavailable", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrPluginsNotInstalled() {
  static const Error err =
      Sentinel("generation plugins are not installed", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrRouteUnavailable() {
  static const Error err = Sentinel("generation route unavailable", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrDurableStoreRequired() {
  static const Error err = Sentinel("durable plugin store is required", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrDurableRuntimeUnavailable() {
  static const Error err =
      Sentinel("durable generation runtime unavailable", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrRecoveryFailed() {
  static const Error err =
      Sentinel("generation plugin recovery failed; existing tasks retained", ErrorKind::kInternal);
  return err;
}

Runtime::Runtime() = default;

Runtime::~Runtime() {
  // A runtime whose construction failed has no registry_ and skips the close. Otherwise the
  // background context never ends, so this waits for the whole close. The joins come after it
  // because the closer and refresher threads may still be in their last instructions, touching
  // members, when the close is reported done.
  if (Present()) Close(Context::Background()).Ignore();
  if (closer_.joinable()) closer_.join();
  if (refresher_.joinable()) refresher_.join();
  // Every availability job held a runtime call, so the close above has seen them end.
  if (availability_) availability_->JoinJobs();
}

// The constructor is private, so std::make_unique cannot reach it. Leaving registry_ null is all
// that makes the runtime absent.
std::unique_ptr<Runtime> Runtime::Absent() { return std::unique_ptr<Runtime>(new Runtime()); }

Result<std::unique_ptr<Runtime>> Runtime::NewDurable(
    std::shared_ptr<generationengine::tasks::Store> store, std::function<Error()> close_store,
    std::chrono::nanoseconds poll_interval, const std::vector<Plugin>& plugins,
    RuntimeHooks hooks) {
  if (!store) return ErrDurableStoreRequired();
  return internal::NewRuntime(std::move(store), std::move(close_store), poll_interval, plugins,
                              std::move(hooks));
}

// Checks everything first and gives the runtime its parts in order of dependence. Each early
// return before the registry exists destroys a runtime that is not Present, so its destructor has
// nothing to close.
Result<std::unique_ptr<Runtime>> internal::NewRuntime(
    std::shared_ptr<generationengine::tasks::Store> store, std::function<Error()> close_store,
    std::chrono::nanoseconds poll_interval, const std::vector<Plugin>& plugins,
    RuntimeHooks hooks) {
  if (hooks.bind_execution_context && !store) return ErrDurableRuntimeUnavailable();
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->gate_ = std::move(hooks.operation_gate);
  runtime->start_host_ = std::move(hooks.start_host);
  runtime->refresh_host_ = std::move(hooks.refresh_host);
  runtime->admit_plugin_ = std::move(hooks.admit_plugin);
  std::vector<Plugin> prepared;
  prepared.reserve(plugins.size());
  for (const Plugin& plugin : plugins) {
    // A dynamic plug-in may start with no routes because they can arrive later; a static one with
    // an empty catalog is refused.
    const bool dynamic = plugin.catalog_source.has_value() || plugin.catalog_partitions;
    if (plugin.catalog.routes.empty() && !dynamic) {
      return Errorf("plugin %q has no migrated routes", plugin.id);
    }
    // Routes of a dynamic catalog can change between runs, so its stored tasks must be resumable
    // without them. A static async plug-in passes this check even without a store, whereas
    // Register refuses one that has no task manager.
    if (dynamic && plugin.async && (!store || !plugin.async->resume)) {
      return Errorf("dynamic plugin %q requires durable tasks and catalog-independent resume",
                    plugin.id);
    }
    PLUVO_TRY(ValidateHostCatalog(/*durable=*/store != nullptr, plugin.catalog));
    prepared.push_back(runtime->Prepared(plugin));
  }
  PLUVO_ASSIGN_OR_RETURN(runtime->registry_, generationengine::runtime::NewRegistry(prepared));
  // The callbacks below keep this raw pointer. It stays valid when the unique_ptr is returned,
  // since only the pointer moves, not the Runtime.
  Runtime* self = runtime.get();
  runtime->registry_->SetQueueLimitResolver(
      [self](const generationengine::QueueSpec& spec) { return self->QueueConcurrency(spec); });
  std::tie(runtime->ctx_, runtime->cancel_) = WithCancel(Context::Background());
  runtime->availability_ = std::make_unique<AvailabilityCache>();
  // Availability jobs get their context from Begin, so they are counted like other calls and a
  // close waits for them. Unless the runtime is running they get nullopt and no call is taken.
  runtime->availability_->Bind(
      [self]() -> std::optional<AvailabilityCall> {
        Result<Runtime::Call> call = self->Begin(Context::Background(), /*before_start=*/false);
        if (!call.ok()) return std::nullopt;
        return AvailabilityCall{.ctx = call->ctx, .release = std::move(call->release)};
      },
      runtime->ctx_);
  if (store) {
    // The wrapper is kept as well as handed to the manager, because Start asks it afterwards
    // whether the store threw.
    runtime->store_ = std::make_shared<internal::IsolatedStore>(std::move(store));
    // The manager holds a raw pointer to the registry, so it must go first: the closer closes it
    // first, and registry_ is declared before manager_, which makes destruction run in that order
    // too.
    Result<std::unique_ptr<generationengine::tasks::Manager>> manager =
        generationengine::tasks::NewManager(
            runtime->ctx_, runtime->registry_.get(), runtime->store_, poll_interval,
            generationengine::tasks::TaskLeaseOptions{.leases = std::move(hooks.task_leases)});
    Error bound;
    if (manager.ok() && hooks.bind_execution_context) {
      bound = (*manager)->SetExecutionContextBinder(std::move(hooks.bind_execution_context));
    }
    if (!manager.ok() || bound) {
      runtime->cancel_();
      runtime->registry_->Close(Context::Background()).Ignore();
      runtime->registry_.reset();  // an absent runtime closes nothing more
      return manager.ok() ? bound : manager.error();
    }
    runtime->manager_ = std::move(manager).value();
  }
  // Taken over only once nothing can fail any more, so a failed construction never calls
  // close_store.
  runtime->close_store_ = std::move(close_store);
  return runtime;
}

// Construction and Register both pass plug-ins through here, so late ones get the same catalog
// guard and input resolution as the first ones.
Plugin Runtime::Prepared(Plugin plugin) {
  plugin = GuardDynamicCatalogs(std::move(plugin));
  plugin.create = WithSyncInputs(std::move(plugin.create), ResolveInputs());
  plugin.create_text_stream = WithTextInputs(std::move(plugin.create_text_stream), ResolveInputs());
  return plugin;
}

InputResolver Runtime::ResolveInputs() {
  // resolve_inputs_ is read at each call, not when the plug-in is wrapped, so a resolver installed
  // after construction still applies to plug-ins prepared earlier. The closure holds this and must
  // not outlive the runtime.
  return [this](const Context& ctx, const generationengine::ModelRoute& route,
                const generationengine::Request& request) -> Result<generationengine::Request> {
    if (!resolve_inputs_) return request;
    return resolve_inputs_(ctx, route, request);
  };
}

void Runtime::SetInputResolver(InputResolver resolver) {
  if (Present()) resolve_inputs_ = std::move(resolver);
}

bool Runtime::Started() const {
  std::lock_guard lock(mu_);
  return Present() && state_ == State::kRunning;
}

// --- Calls.

void Runtime::AddActive() {
  std::lock_guard lock(active_mu_);
  ++active_;
}

void Runtime::DoneActive() {
  std::lock_guard lock(active_mu_);
  // Only the drop to 0 wakes the closer; its wait has no other condition.
  if (--active_ == 0) active_cv_.notify_all();
}

// Makes a context that ends with the caller's context, with the runtime's ctx_ or on release,
// whichever is first. It does not count the call: Begin and Start do that themselves.
Runtime::Call Runtime::CallContext(const Context& ctx) {
  auto [child, cancel] = WithCancel(ctx);
  auto link =
      std::make_shared<CancelRegistration>(ctx_.AfterCancel([cancel = cancel] { cancel(); }));
  return Call{child, [cancel = cancel, link] {
                // Unhooks from ctx_ first, so finished calls do not leave callbacks registered on
                // a context that lives as long as the runtime.
                link->Stop();
                cancel();
              }};
}

// Each successful Begin must be matched by exactly one release. A missed one leaves active_ above
// 0 and the close waiting forever; a second one would let the close run while another call is
// still at work. before_start lets a call through in kNew only, not during recovery.
Result<Runtime::Call> Runtime::Begin(const Context& ctx, bool before_start) {
  if (!Present()) return ErrPluginsUnavailable();
  std::lock_guard lock(mu_);
  if (state_ == State::kStarting) return ErrManagerStarting();
  if (state_ == State::kClosed) return ErrManagerClosed();
  if (state_ == State::kNew && !before_start) return ErrManagerNotStarted();
  // Checked before counting, so a caller whose context has already ended leaves active_ untouched.
  PLUVO_TRY(ctx.Err());
  // Counted under mu_ while not closed, so the close's wait cannot miss this call.
  AddActive();
  Call call = CallContext(ctx);
  return Call{call.ctx, [this, release = call.release] {
                release();
                DoneActive();
              }};
}

// --- Lifecycle.

Error Runtime::Start(const Context& ctx) {
  if (!Present()) return ErrPluginsUnavailable();
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kStarting) return ErrManagerStarting();
    if (state_ == State::kRunning) return Error();
    if (state_ == State::kClosed) return ErrManagerClosed();
    state_ = State::kStarting;
    // Start counts itself in the same locked step that sets kStarting, so a close arriving during
    // recovery waits until Start is done with the manager and registry.
    AddActive();
  }
  Call call = CallContext(ctx);
  Error err;
  bool panicked = false;
  try {
    // The early returns leave only this lambda, so the release and DoneActive below run on errors
    // too, and the catch covers throws.
    err = [&]() -> Error {
      PLUVO_TRY(call.ctx.Err());
      Error recovered = manager_ ? manager_->Start(call.ctx) : Error();
      {
        std::lock_guard lock(mu_);
        // A close that came in during recovery is the reason, whatever recovery gave.
        if (state_ != State::kStarting) return ErrManagerClosed();
        PLUVO_TRY(recovered);
        PLUVO_TRY(call.ctx.Err());
        // Set under the same lock as the kClosed check above; otherwise a close in between could
        // be overwritten and the runtime would look running again.
        state_ = State::kRunning;
      }
      // Gets ctx_ rather than call.ctx, which ends when Start returns. A throw from the hook is
      // caught below and closes the runtime although it was already running.
      if (start_host_) start_host_(ctx_);
      registry_->RefreshDueCatalogs();
      // This count belongs to the refresh thread and is taken while Start still holds its own. So
      // active_ goes from 1 to 2 here and falls back to 1 when Start ends, never touching 0 in
      // between even if a close has begun.
      AddActive();
      Result<std::thread> refresher = StartThread<std::thread>([this] { RunCatalogRefresh(); });
      if (refresher.ok()) {
        refresher_ = std::move(*refresher);
      } else {
        // Catalogs still load when a client asks; only the due reloads wait.
        DoneActive();
        Log().Warn("generation catalog refresh could not start", {{"error", refresher.error()}});
      }
      return Error();
    }();
  } catch (...) {
    panicked = true;
  }
  // A store that threw during recovery failed the manager's start through its fence; a hook or
  // registry throw comes back from the manager as its recovery panic.
  if (err && store_ && store_->Panicked()) panicked = true;
  if (Is(err, generationengine::tasks::ErrRecoveryPanic())) panicked = true;
  if (panicked) {
    err = ErrRecoveryFailed();
    Log().Error("generation plugin recovery panic isolated", {});
  }
  call.release();
  // Must come before the Close below: the closer waits for active_ to be 0, so Start would
  // otherwise wait for its own count.
  DoneActive();
  if (!err) return Error();
  return Join(err, Close(ctx));
}

void Runtime::RunCatalogRefresh() {
  while (!ctx_.WaitFor(kCatalogRefreshTick)) registry_->RefreshDueCatalogs();
  // Given back only after the last use of registry_, since the closer may close the registry as
  // soon as the count reaches 0.
  DoneActive();
}

Error Runtime::Close(const Context& ctx) {
  if (!Present()) return Error();
  bool here = false;
  {
    std::lock_guard lock(mu_);
    // Only the first caller starts the close. Later callers skip to the wait below and get the
    // same close_err_.
    if (state_ != State::kClosed) {
      state_ = State::kClosed;
      // Cancelling before the wait tells running calls to stop; without it the closer would sit
      // until they finished by themselves.
      cancel_();
      Result<std::thread> closer = StartThread<std::thread>([this] { CloseInBackground(); });
      if (closer.ok()) {
        closer_ = std::move(*closer);
      } else {
        here = true;  // the caller closes, however long that takes
      }
    }
  }
  // Runs outside mu_ because a Start in progress needs that lock to finish, and the closer waits
  // for that Start. In this fallback ctx cannot cut the wait short.
  if (here) CloseInBackground();
  if (!close_done_.WaitOrEnd(ctx)) return ctx.Err();
  return close_err_;
}

void Runtime::CloseInBackground() {
  {
    std::unique_lock lock(active_mu_);
    // No new call can be counted by Begin once the state is closed, so apart from work already
    // counted active_ can only fall.
    active_cv_.wait(lock, [this] { return active_ == 0; });
  }
  std::vector<Error> errs;
  // Each step runs whatever the one before returned, and the errors are joined. The store goes
  // last because the manager works on it until closed.
  if (manager_) errs.push_back(manager_->Close(Context::Background()));
  errs.push_back(registry_->Close(Context::Background()));
  if (close_store_) errs.push_back(close_store_());
  close_err_ = Join(errs);
  close_done_.Fire();
}

// --- Catalogs.

void Runtime::RequestCatalogRefresh() {
  // Holding a call over the whole refresh keeps the registry open until the last step; when the
  // runtime is not running the request is dropped silently.
  Result<Call> call = Begin(Context::Background(), /*before_start=*/false);
  if (!call.ok()) return;
  RefreshAvailability();
  if (refresh_host_) refresh_host_();
  registry_->RefreshQueueLimits();
  registry_->RefreshCatalogs();
  call->release();
}

// Unlike RequestCatalogRefresh, this leaves cached availability alone and does not call the host's
// refresh hook.
void Runtime::Refresh(bool all) {
  Result<Call> call = Begin(Context::Background(), /*before_start=*/false);
  if (!call.ok()) return;
  registry_->RefreshQueueLimits();
  if (all) {
    registry_->RefreshCatalogs();
  } else {
    registry_->RefreshDueCatalogs();
  }
  call->release();
}

void Runtime::RefreshCatalogs() { Refresh(true); }
void Runtime::RefreshDueCatalogs() { Refresh(false); }

// One unfinished source is enough: with one source "refreshing" and the others done, this is true.
bool Runtime::CatalogPending() const {
  if (!Present()) return false;
  for (const generationengine::CatalogSourceStatus& source : registry_->Snapshot().sources) {
    if (source.state == "pending" || source.state == "refreshing") return true;
  }
  return false;
}

// --- Route availability.

CachedRouteAvailability Runtime::CachedAvailability(
    const std::vector<generationengine::ModelRoute>& routes,
    const CredentialRevisionFunc& credential_revision, const AvailabilityCheckFunc& check) {
  if (!Present()) return {};
  return availability_->Read(routes, credential_revision, check);
}

CachedRouteAvailability Runtime::CachedAvailability(
    const SharedCatalog& catalog, const CredentialRevisionFunc& credential_revision,
    const AvailabilityCheckFunc& check) {
  if (!Present()) return {};
  return availability_->Read(catalog, credential_revision, check);
}

void Runtime::InvalidateAvailability() {
  if (Present()) availability_->Invalidate();
}

void Runtime::RefreshAvailability() {
  if (Present()) availability_->MakeDue();
}

// --- Plug-ins and admission.

Error Runtime::Register(const Plugin& plugin) {
  if (!Present()) return ErrPluginsUnavailable();
  if (plugin.async && (!manager_ || !plugin.async->resume)) {
    return Error("installed async plugins require durable recovery");
  }
  PLUVO_TRY(ValidateHostCatalog(/*durable=*/manager_ != nullptr, plugin.catalog));
  PLUVO_TRY(registry_->Register(Prepared(plugin)));
  // Answers cached before this plug-in was added may no longer hold for the new set of routes.
  InvalidateAvailability();
  return Error();
}

bool Runtime::HasPlugin(const std::string& plugin_id) const {
  return Present() && registry_->HasPlugin(plugin_id);
}

Result<AdmissionRelease> Runtime::AdmitRoute(const Context& ctx, const std::string& route_id) {
  if (!Present()) return ErrPluginsUnavailable();
  // A nested admission reuses the lease its context holds. After Admit for "r1", admitting "r1"
  // with the returned context gives an empty release, while "r2" goes on to its own owner and
  // lease. This comes before the owner lookup, so work already admitted does not depend on it.
  if (const ActiveAdmission* held = ctx.Value(kAdmissionKey);
      held && held->runtime == this && held->route_id == route_id && held->active->load()) {
    return AdmissionRelease([] {});
  }
  std::optional<std::string> owner = registry_->Owner(route_id);
  if (!owner) return ErrRouteUnavailable();
  // Comes after the owner lookup, so an unknown route fails even when no lease hook is installed.
  if (!admit_plugin_) return AdmissionRelease([] {});
  return admit_plugin_(*owner);
}

Result<RouteAdmission> Runtime::Admit(const Context& ctx, const std::string& route_id) {
  PLUVO_ASSIGN_OR_RETURN(AdmissionRelease release, AdmitRoute(ctx, route_id));
  auto active = std::make_shared<std::atomic<bool>>(true);
  Context admitted = WithValue(
      ctx, kAdmissionKey, ActiveAdmission{.runtime = this, .route_id = route_id, .active = active});
  // Copies of the release closure share this flag, so however many are called, from whichever
  // thread, the lease is returned once.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return RouteAdmission{admitted, [active, once, release = std::move(release)] {
                          if (once->exchange(true)) return;
                          // Cleared before the lease goes back, so a later admission with this
                          // context takes a new lease instead of relying on one already returned.
                          active->store(false);
                          if (release) release();
                        }};
}

Result<bool> Runtime::PreparePluginUpdate(const Context& ctx, const std::string& plugin_id) {
  // Nothing to prepare, so this succeeds in any state, even on an absent runtime, because it comes
  // before Begin.
  if (plugin_id.empty()) return true;
  PLUVO_ASSIGN_OR_RETURN(Call call, Begin(ctx, /*before_start=*/false));
  // The lambda keeps early error returns inside, so call.release below is always reached after
  // them.
  Result<bool> ready = [&]() -> Result<bool> {
    PLUVO_TRY(call.ctx.Err());
    return registry_->PreparePluginUpdate(plugin_id);
  }();
  call.release();
  return ready;
}

bool Runtime::PluginUpdatePending(const std::string& plugin_id) const {
  return Present() && registry_->PluginUpdatePending(plugin_id);
}

void Runtime::ResumePlugin(const std::string& plugin_id) {
  if (!Present()) return;
  registry_->ResumePlugin(plugin_id);
  // Does nothing unless the runtime is running, whereas the resume above takes effect in any state
  // of a present runtime.
  RequestCatalogRefresh();
}

Result<bool> Runtime::RetirePlugin(const Context& ctx, const std::string& plugin_id) {
  if (plugin_id.empty()) return true;
  PLUVO_ASSIGN_OR_RETURN(Call call, Begin(ctx, /*before_start=*/false));
  Result<bool> removed = [&]() -> Result<bool> {
    auto [busy, err] = BusyPlugin(call.ctx, plugin_id);
    // The error is looked at before busy, so a question that failed is reported as an error and
    // not as a plain false, which means the plug-in still has work.
    PLUVO_TRY(err);
    if (busy) return false;
    PLUVO_ASSIGN_OR_RETURN(generationengine::runtime::UnregisterResult result,
                           registry_->Unregister(plugin_id));
    return result.removed;
  }();
  call.release();
  return removed;
}

}  // namespace pluvo::service::generationplugins
