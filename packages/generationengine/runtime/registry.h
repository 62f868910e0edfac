// Registry: the in-process directory of generation plug-ins. It merges their catalogs into
// one, keeps every route id bound to the plug-in that first owned it, admits and counts
// every call per plug-in, holds calls while a plug-in update is pending, and queues calls
// in their queue groups. A refused change leaves the registry as it was.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Registry> registry, NewRegistry(plugins));
//   PLUVO_ASSIGN_OR_RETURN(CallAdmission call, registry->BeginRoute(ctx, "route-a"));
//   Run(call.ctx);  call.release();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/plugin.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/queue_policy.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/runtime/async.h"
#include "packages/generationengine/runtime/errors.h"
#include "packages/generationengine/runtime/load_threads.h"
#include "packages/generationengine/runtime/queue_groups.h"
#include "packages/generationengine/runtime/queue_resolution.h"
#include "packages/generationengine/runtime/queue_status.h"
#include "packages/generationengine/runtime/registry_state.h"
#include "packages/generationengine/runtime/scheduler.h"
#include "packages/generationengine/runtime/text_streams.h"
#include "packages/generationengine/setup.h"

namespace pluvo::generationengine::runtime {

namespace internal {
class RegisteredProvider;
struct RegistryTestPeer;  // tests reach the publication step through it
}  // namespace internal

// One admitted call: its context (ended by the caller or by Close) and the release the
// caller runs exactly once, on every way out.
struct CallAdmission {
  Context ctx;
  std::function<void()> release;
};

struct UnregisterResult {
  bool removed = false;
};

class Registry {
 public:
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // --- Reads. Everything handed out is the caller's own copy.
  // The merged catalog with the status of every catalog source and partition.
  ModelCatalog Snapshot() const;
  // Moves whenever what Snapshot returns may have changed (a registration, a removal, a load
  // or a status change of a catalog source or partition); equal revisions mean an unchanged
  // snapshot, so holders of one can keep it without comparing. Takes no registry lock.
  uint64_t CatalogRevision() const { return catalog_revision_.load(std::memory_order_acquire); }
  std::vector<CredentialSpec> Credentials() const;
  std::vector<ProviderCredentials> CredentialGroups() const;
  std::vector<ProviderSetup> Setups() const;
  bool HasPlugin(const std::string& plugin_id) const;
  // The registered record (shared, never changed), or null; for threads not holding the
  // registry lock.
  std::shared_ptr<const Plugin> GetPlugin(const std::string& plugin_id) const;

  // --- Routes. Resolution and checks read the current catalog; nothing here runs a load.
  // A copy of the route, if it exists.
  std::optional<ModelRoute> FindRoute(const std::string& route_id) const;
  // The owning plug-in of a route, if it exists.
  std::optional<std::string> Owner(const std::string& route_id) const;
  // The named route, or the first "available" one of the kind (default "image") and provider
  // in merged order.
  Result<ModelRoute> Resolve(const RouteQuery& query) const;
  // The merged catalog with every route's configured flag and status reason from Check;
  // starts the due catalog loads first.
  ModelCatalog Catalog(const Context& ctx);
  // Whether the route can run now: admitted, current, its catalog available, its status
  // "available" and the plug-in's own check passed.
  Error Check(const Context& ctx, const std::string& route_id);
  // The request's parameters against its route; neither admitted nor waiting for an update.
  Error Validate(const Request& request) const;
  // Validate after admission, then the plug-in's preflight hook.
  Error Preflight(const Context& ctx, const Request& request);
  // A synchronous provider bound to the route: each of its calls is admitted, re-checked,
  // queued, gated and bounded by the caller's execution timeout.
  Result<std::shared_ptr<generationengine::Provider>> Provider(const Context& ctx,
                                                               const std::string& route_id);

  // --- Text streams and estimates.
  // Whether the route answers as a text stream (an owned, synchronous text route of a
  // plug-in that creates streams).
  bool SupportsTextStream(const std::string& route_id) const;
  // One streamed text generation, admitted, checked, queued and gated like a synchronous
  // call; every event reaches the consumer as it arrives. Succeeds only after an event with
  // done set; an event the registry refuses never reaches the consumer.
  Error StreamText(const Context& ctx, const TextStreamConsumer& consumer, const Request& request);
  // The plug-in's price quote for a request, normalised against the route's pricing;
  // "not_applicable" for a route without pricing or a plug-in without the hook. Admitted and
  // checked, but it takes no queue slot and passes no start gate.
  Result<modelplugins::pluginapi::Estimate> Estimate(
      const Context& ctx, const modelplugins::pluginapi::EstimateRequest& request);

  // --- Asynchronous routes.
  // Fixes the prepared request, bound route and task reference of one submission.
  Result<Submission> PrepareAsync(const Context& ctx, const Request& request);
  // The submission saved by Pending, or ErrQueuedModelChanged when its route changed.
  Result<Submission> RestoreSubmission(const Context& ctx, const PendingSubmission* pending,
                                       const TaskRef& ref);
  Result<TaskUpdate> PollTask(const Context& ctx, const TaskRef& ref);
  // Reads the task's state without driving it, where the provider can.
  Result<TaskUpdate> ObserveTask(const Context& ctx, const TaskRef& ref);
  // Whether the provider cancelled the task; ErrRemoteCancellationUnsupported when it cannot.
  Result<bool> CancelTask(const Context& ctx, const TaskRef& ref);

  // --- Catalog loads. Each returns the number of loads it started; a source or partition
  // whose load still runs is never started twice.
  int RefreshCatalogs();
  int RefreshDueCatalogs();

  // --- Plug-in lifecycle.
  // Adds a plug-in, or replaces one whose update is pending and which has nothing in flight.
  Error Register(const Plugin& plugin);
  // removed false: something of the plug-in is in flight; ask again later.
  Result<UnregisterResult> Unregister(const std::string& plugin_id);
  // Opens an update (new calls for the plug-in wait until Register replaces it); true when
  // the plug-in has nothing in flight.
  Result<bool> PreparePluginUpdate(const std::string& plugin_id);
  bool PluginUpdatePending(const std::string& plugin_id) const;
  // Clears the retiring mark unless an update is pending.
  void ResumePlugin(const std::string& plugin_id);
  // Whether the plug-in is being removed or updated (no background refresh starts for it).
  bool PluginRetiring(const std::string& plugin_id) const;
  // Refuses every later change and admission, wakes queued tickets and waits until every
  // admitted call has been released, or until ctx ends (its error).
  Error Close(const Context& ctx);

  // --- Call admission.
  Result<CallAdmission> Begin(const Context& ctx, const std::string& plugin_id);
  Result<CallAdmission> BeginRoute(const Context& ctx, const std::string& route_id);
  // Lowers the plug-in's count of admitted calls and refreshes, and the registry's.
  void EndPlugin(const std::string& plugin_id);

  // --- Queues.
  // Installed once, right after construction and before the registry is shared.
  void SetQueueLimitResolver(QueueLimitResolver resolver);
  // The queue of a call; a missing kind is taken from the merged route table.
  QueueSpec QueueFor(const TaskRef& ref) const;
  // The same, with the kind already filled in where it could be; takes no registry lock.
  QueueSpec QueueForKind(const TaskRef& ref) const;
  // Re-checks a queue saved with a task before a restart against today's plug-in.
  Result<QueueSpec> RestoreQueue(const QueueSpec& saved, const TaskRef& ref) const;
  // RestoreQueue, or the saved spec unchanged when it fails.
  QueueSpec QueueForRecovery(const QueueSpec& saved, const TaskRef& ref) const;

  QueueTicket Enqueue(const QueueSpec& spec, bool admitted);
  void RefreshQueueLimits();
  std::vector<QueueStatus> Queues() const;
  // Every queue group that exists or that the plug-ins, their catalogs and connections would
  // use, sorted by plug-in, target and route id. A best-effort view: it changes nothing and
  // never fails.
  std::vector<QueueInspection> InspectQueues() const;
  // Waits for a slot of the route's group; the release gives it back.
  Result<std::function<void()>> Acquire(const Context& ctx, const Plugin& plugin,
                                        const ModelRoute& route);
  // Passes the start gate of a rate-limited route.
  Error WaitStart(const Context& ctx, const std::string& plugin_id, const ModelRoute& route);

 private:
  friend Result<std::unique_ptr<Registry>> NewRegistry(const std::vector<Plugin>& plugins);
  explicit Registry(internal::MergedPlugins merged);

  friend class internal::RegisteredProvider;
  friend class Submission;
  friend struct internal::RegistryTestPeer;

  // What the registry holds for one route id at one moment; never updated, only compared.
  struct Binding {
    bool exists = false;
    ModelRoute route;
    std::string plugin_id;
    std::shared_ptr<const Plugin> plugin;
  };
  Binding BindingFor(const std::string& route_id) const;
  // CheckCurrent, then the plug-in's own check unless a passed one is kept for the binding.
  Error CheckBinding(const Context& ctx, const Binding& binding);
  // Whether the binding still runs: the registry open, the binding current, its catalog
  // available and its route's status "available". Runs no plug-in code: for a call that
  // checked the same binding before it waited.
  Error CheckCurrent(const Context& ctx, const Binding& binding) const;
  // Drops the kept checks whose route, owner or record is no longer the registered one.
  void PruneKeptChecksLocked();
  bool CatalogUnavailableLocked(const Binding& binding) const;
  Result<Request> PrepareBound(const Binding& binding, const Request& request) const;
  Result<TaskUpdate> ReadTask(const Context& ctx, const TaskRef& ref, bool observe);

  int RefreshCatalogsLocked(bool force);
  int RefreshPartitionsLocked(bool force);
  void RefreshSource(const std::string& plugin_id, Context ctx, CancelFunc cancel);
  void RefreshPartition(std::pair<std::string, std::string> key, uint64_t serial, Context ctx,
                        CancelFunc cancel);
  Error PublishCatalogLocked(const std::string& plugin_id, const ModelCatalog& catalog);
  bool SyncPartitionsLocked(const std::string& plugin_id);
  Error PublishPartitionsLocked(const std::string& plugin_id);

  // The stored records of the plug-ins in order, each with its current catalog.
  std::vector<Plugin> CurrentRecordsLocked(const std::string& skip) const;
  void EndPluginLocked(const std::string& plugin_id);

  // Called under mu_ with every change Snapshot can see.
  void CatalogChangedLocked() {
    catalog_revision_.fetch_add(1, std::memory_order_release);
    PruneKeptChecksLocked();
  }

  mutable std::mutex mu_;  // the registry lock; taken before the scheduler's and plugins_mu_
  std::atomic<uint64_t> catalog_revision_{0};
  ModelCatalog catalog_;
  std::vector<CredentialSpec> credentials_;
  // Changed only with mu_ and plugins_mu_ both held.
  std::map<std::string, internal::PluginRecord> plugins_;
  mutable std::shared_mutex plugins_mu_;
  std::map<std::string, std::string> owners_;
  std::map<std::string, ModelRoute> routes_;
  // A passed plug-in check of a route, kept while the record, the route and the plug-in's
  // check identity are the ones it passed with. A failed check is never kept.
  struct KeptCheck {
    internal::PluginRecord plugin;
    ModelRoute route;
    std::string identity;
  };
  std::map<std::string, KeptCheck> kept_checks_;  // by route id
  Context ctx_;
  CancelFunc cancel_;
  bool closed_ = false;
  int64_t active_ = 0;  // admitted calls and running refreshes
  OneShot idle_;        // fired once closed with nothing admitted
  std::vector<std::string> order_;
  std::map<std::string, ModelCatalog> catalogs_;
  std::map<std::string, internal::CatalogSourceState> sources_;
  std::map<std::pair<std::string, std::string>, internal::PartitionState> partitions_;
  std::map<std::string, std::string> history_;  // route id -> first owner; never pruned
  QueueLimitResolver queue_limit_;
  std::map<std::string, int64_t> users_;
  std::set<std::string> retiring_;
  std::map<std::string, OneShot> updating_;  // update gates
  Scheduler scheduler_;
  uint64_t partition_serial_ = 0;
  internal::LoadThreads loads_;  // last: joined before anything they use goes
};

// A context that carries the execution timeout of a synchronous call; a bound provider puts
// it on the call as a deadline once the call has its queue slot and start gate. Zero or
// negative: no deadline.
Context WithExecutionTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// Validates the records in their order and merges them into an open registry; the first
// broken rule is the error.
Result<std::unique_ptr<Registry>> NewRegistry(const std::vector<Plugin>& plugins);

}  // namespace pluvo::generationengine::runtime
