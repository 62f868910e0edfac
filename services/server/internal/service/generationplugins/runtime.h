// Runtime: the one object through which the server reaches generation plug-ins. It owns the
// plug-in registry and, in its durable form, the task manager over the execution store, and
// adds a lifecycle (new, starting, running, closed) whose close waits for every call, call
// contexts that end when it closes, admission of each route's plug-in through the
// assembly's lease hook, and the catalog refresh loop. An absent runtime (Absent()) stands
// where plug-ins could not be set up: lookups answer empty and actions fail with fixed texts.
// It also keeps the route availability cache and the user's queue limits.
//
//   PLUVO_ASSIGN_OR_RETURN(auto runtime, Runtime::NewDurable(store, close_store, 1s, plugins,
//                                                            {.admit_plugin = acquire_lease}));
//   PLUVO_TRY(runtime->Start(ctx));
//   PLUVO_ASSIGN_OR_RETURN(tasks::Task task, runtime->Submit(ctx, "exec-1", request));
//   PLUVO_TRY(runtime->Close(ctx));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/plugin.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/runtime/registry.h"
#include "packages/generationengine/runtime/text_streams.h"
#include "packages/generationengine/tasks/manager.h"
#include "packages/generationengine/tasks/store.h"
#include "services/server/internal/service/generationplugins/input_wrappers.h"
#include "services/server/internal/service/generationplugins/plugin_admission.h"
#include "services/server/internal/service/generationplugins/queue_settings.h"
#include "services/server/internal/service/generationplugins/route_availability.h"

namespace pluvo::service::generationplugins {

class Runtime;

// What the host lends the runtime for its whole life. Every member may be empty.
struct RuntimeHooks {
  // Held shared by work that starts generation, so that a settings change holding it
  // exclusively waits for that work and keeps new work out.
  std::shared_ptr<std::shared_mutex> operation_gate;
  // Runs once the runtime is running, with the runtime's context, which ends at its close.
  std::function<void(const Context&)> start_host;
  // Runs with every catalog refresh, as a begun call.
  std::function<void()> refresh_host;
  // Leases the route's plug-in for each admitted piece of work; without one, all pass.
  PluginAdmission admit_plugin;
  // Gives the context each stored execution's calls run under; needs the task manager.
  generationengine::tasks::ExecutionContextBinder bind_execution_context;
  // The task leases of a store other server instances share; null when this one is its only
  // one.
  std::shared_ptr<generationengine::tasks::TaskLeases> task_leases;
};

namespace internal {
class IsolatedStore;
// NewDurable without its store requirement: a runtime without a store has no task manager.
// For tests of that shape.
Result<std::unique_ptr<Runtime>> NewRuntime(std::shared_ptr<generationengine::tasks::Store> store,
                                            std::function<Error()> close_store,
                                            std::chrono::nanoseconds poll_interval,
                                            const std::vector<generationengine::Plugin>& plugins,
                                            RuntimeHooks hooks = {});
}  // namespace internal

// "generation plugins unavailable", "generation plugins are not installed", "generation
// route unavailable", "durable plugin store is required", "durable generation runtime
// unavailable" and "generation plugin recovery failed; existing tasks retained".
const Error& ErrPluginsUnavailable();
const Error& ErrPluginsNotInstalled();
const Error& ErrRouteUnavailable();
const Error& ErrDurableStoreRequired();
const Error& ErrDurableRuntimeUnavailable();
const Error& ErrRecoveryFailed();

// One admitted piece of work: the context that carries the admission, and its release.
struct RouteAdmission {
  Context ctx;
  AdmissionRelease release;
};

class Runtime {
 public:
  // The durable runtime: asynchronous executions persist in store, which close_store (may be
  // empty) closes after everything else. An interval of 0 or less polls every second.
  static Result<std::unique_ptr<Runtime>> NewDurable(
      std::shared_ptr<generationengine::tasks::Store> store, std::function<Error()> close_store,
      std::chrono::nanoseconds poll_interval, const std::vector<generationengine::Plugin>& plugins,
      RuntimeHooks hooks = {});
  // The runtime that stands in when plug-ins are not set up.
  static std::unique_ptr<Runtime> Absent();
  ~Runtime();  // closes and waits

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Whether plug-ins are set up at all, and whether the runtime is running now: callers tell
  // "no runtime" from "no such execution" with these.
  bool Present() const { return registry_ != nullptr; }
  bool Started() const;

  // --- Wiring, before Start; not synchronised.
  // The execution coordinator, built after the runtime by the generation module, installs
  // its input resolution here.
  void SetInputResolver(InputResolver resolver);
  // The resolver installed now or later, for asynchronous factories (WithAsyncInputs).
  InputResolver ResolveInputs();

  // --- Lifecycle.
  // Recovers the stored executions; a failed start (an error or a throw) closes the runtime.
  Error Start(const Context& ctx);
  // Waits for every call in flight, then closes the task manager, the registry and the store
  // in that order; when ctx ends first its error, while the close goes on.
  Error Close(const Context& ctx);

  // --- Catalogs. Refreshes never wait for loads and do nothing unless running.
  void RequestCatalogRefresh();
  void RefreshCatalogs();
  void RefreshDueCatalogs();
  bool CatalogPending() const;

  // --- Route availability (see route_availability.h). Reads never wait for a check; on an
  // absent runtime they know nothing and the other two do nothing.
  CachedRouteAvailability CachedAvailability(
      const std::vector<generationengine::ModelRoute>& routes,
      const CredentialRevisionFunc& credential_revision, const AvailabilityCheckFunc& check);
  // The routes of a catalog from CatalogSnapshot: while the catalog has not changed, a read
  // costs little more than copying the cached answers.
  CachedRouteAvailability CachedAvailability(const SharedCatalog& catalog,
                                             const CredentialRevisionFunc& credential_revision,
                                             const AvailabilityCheckFunc& check);
  // Forgets every result: each entry is recomputed on its next read.
  void InvalidateAvailability();
  // Makes every entry due now, keeping its results until new ones arrive.
  void RefreshAvailability();

  // --- Queue settings (see queue_settings.h).
  // Loads and checks the stored setting and installs the store (which may be null: then
  // nothing can be updated). On an error nothing is installed.
  Error ConfigureQueueSettings(std::shared_ptr<QueueSettingsStore> store);
  Result<QueueSettingsSnapshot> InspectQueueSettings(const Context& ctx);
  Result<std::vector<generationengine::runtime::QueueInspection>> InspectQueues(const Context& ctx);
  // Values of 0 remove a user limit, 1..128 set one; every key must name a current group.
  Result<QueueSettingsSnapshot> UpdateQueueSettings(const Context& ctx, uint64_t expected_revision,
                                                    const std::map<std::string, int64_t>& limits);

  // --- Plug-ins.
  Error Register(const generationengine::Plugin& plugin);
  bool HasPlugin(const std::string& plugin_id) const;
  // Admits the route's plug-in once for a whole piece of work: calls for the same route with
  // the returned context take no second lease until the release.
  Result<RouteAdmission> Admit(const Context& ctx, const std::string& route_id);
  Result<bool> PreparePluginUpdate(const Context& ctx, const std::string& plugin_id);
  bool PluginUpdatePending(const std::string& plugin_id) const;
  void ResumePlugin(const std::string& plugin_id);
  // removed false while the plug-in has queued or running work.
  Result<bool> RetirePlugin(const Context& ctx, const std::string& plugin_id);

  // --- Routes and requests.
  std::optional<generationengine::ModelRoute> FindRoute(const std::string& route_id) const;
  bool AsyncRoute(const std::string& route_id) const;
  // The merged catalog without its list of text-stream routes.
  generationengine::ModelCatalog Catalog() const;
  // The same, shared and never changed: the object last published while it still equals the
  // merged catalog, else a new one that replaces it. While the registry's catalog revision has
  // not moved the kept object is returned without copying the catalog. Never null.
  SharedCatalog CatalogSnapshot() const;
  std::vector<generationengine::ProviderCredentials> CredentialGroups() const;
  std::vector<generationengine::ProviderSetup> Setups() const;
  Result<generationengine::ModelRoute> Resolve(const generationengine::Kind& kind,
                                               const std::string& route_id,
                                               const std::string& provider) const;
  Error Validate(const generationengine::Request& request) const;
  Error Preflight(const Context& ctx, const generationengine::Request& request);
  Error Check(const Context& ctx, const std::string& route_id);
  // Every Generate and Get of the provider admits its route again.
  Result<std::shared_ptr<generationengine::Provider>> Provider(const Context& ctx,
                                                               const std::string& route_id);
  bool SupportsTextStream(const std::string& route_id) const;
  Error StreamText(const Context& ctx,
                   const generationengine::runtime::TextStreamConsumer& consumer,
                   const generationengine::Request& request);
  Result<generationengine::Estimate> Estimate(const Context& ctx,
                                              const generationengine::EstimateRequest& request);

  // --- Durable executions.
  Result<generationengine::tasks::Task> Submit(const Context& ctx, const std::string& execution_id,
                                               const generationengine::Request& request);
  // Allowed before Start.
  Result<generationengine::tasks::Task> Execution(const Context& ctx,
                                                  const std::string& execution_id);
  Result<generationengine::tasks::Task> Cancel(const Context& ctx, const std::string& execution_id);
  Result<generationengine::tasks::Task> ConfirmRemoteEnded(const Context& ctx,
                                                           const std::string& execution_id);
  // Allowed before Start; busy together with the error when the question cannot be asked.
  std::pair<bool, Error> AnyBusy(const Context& ctx);
  std::pair<bool, Error> BusyPlugin(const Context& ctx, const std::string& plugin_id);
  // An empty target id matches every target.
  std::pair<bool, Error> BusyTarget(const Context& ctx, const std::string& provider,
                                    const std::string& target_id);
  std::pair<bool, Error> Busy(const Context& ctx, const std::string& provider);

 private:
  friend Result<std::unique_ptr<Runtime>> internal::NewRuntime(
      std::shared_ptr<generationengine::tasks::Store>, std::function<Error()>,
      std::chrono::nanoseconds, const std::vector<generationengine::Plugin>&, RuntimeHooks);
  enum class State { kNew, kStarting, kRunning, kClosed };
  struct Call {
    Context ctx;
    std::function<void()> release;
  };

  Runtime();
  generationengine::Plugin Prepared(generationengine::Plugin plugin);
  Result<Call> Begin(const Context& ctx, bool before_start);
  Call CallContext(const Context& ctx);
  Result<AdmissionRelease> AdmitRoute(const Context& ctx, const std::string& route_id);
  std::pair<bool, Error> BusyWhere(const Context& ctx,
                                   const generationengine::tasks::BusyFilter& filter);
  Result<generationengine::tasks::Task> TaskCall(
      const Context& ctx,
      const std::function<Result<generationengine::tasks::Task>(const Context&)>& fn,
      bool before_start);
  void Refresh(bool all);
  void RunCatalogRefresh();
  void CloseInBackground();
  void AddActive();
  void DoneActive();
  // The registry's limit question: the user's limit of the queue's group, else the limit the
  // plug-in's own queue policies gave.
  int QueueConcurrency(const generationengine::QueueSpec& spec) const;
  QueueSettingsSnapshot QueueSettingsSnapshotLocked();  // under queue_settings_mu_

  std::unique_ptr<generationengine::runtime::Registry> registry_;
  std::shared_ptr<internal::IsolatedStore> store_;
  std::unique_ptr<generationengine::tasks::Manager> manager_;
  std::function<Error()> close_store_;
  std::shared_ptr<std::shared_mutex> gate_;
  InputResolver resolve_inputs_;
  std::function<void()> refresh_host_;
  std::function<void(const Context&)> start_host_;
  PluginAdmission admit_plugin_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;  // guards state_ only
  State state_ = State::kNew;
  std::mutex active_mu_;
  std::condition_variable active_cv_;
  int64_t active_ = 0;
  OneShot close_done_;
  Error close_err_;  // written before close_done_ fires
  std::thread closer_;
  std::thread refresher_;

  mutable std::mutex catalog_mu_;
  mutable SharedCatalog catalog_snapshot_;  // under catalog_mu_
  // The registry's catalog revision read before catalog_snapshot_ was taken; under catalog_mu_.
  mutable uint64_t catalog_snapshot_revision_ = 0;

  std::unique_ptr<AvailabilityCache> availability_;

  // Serialises inspections and updates; the limit questions read queue_settings_ without it.
  std::mutex queue_settings_mu_;
  std::shared_ptr<QueueSettingsStore> queue_settings_store_;
  std::atomic<std::shared_ptr<const internal::QueueConfiguration>> queue_settings_;
};

}  // namespace pluvo::service::generationplugins
