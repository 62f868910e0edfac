// The registry's queue operations: resolution of a call's queue, the re-check of a queue
// saved before a restart, and the hand-off to the scheduler.
#include "packages/generationengine/runtime/registry.h"

namespace pluvo::generationengine::runtime {
namespace {

// Highest limit RestoreQueue accepts from a saved queue: 0 through 128 pass, while -1 and 129 are
// refused as invalid.
constexpr int kMaxSavedQueueLimit = 128;

QueueCall CallOf(const TaskRef& ref) {
  return {ref.plugin_id, ref.target_id, ref.route_id, ref.kind};
}

TaskRef RefOf(const std::string& plugin_id, const ModelRoute& route) {
  TaskRef ref;
  ref.plugin_id = plugin_id;
  ref.route_id = route.id;
  ref.target_id = route.execution_target_id;
  ref.kind = route.kind;
  return ref;
}

}  // namespace

void Registry::SetQueueLimitResolver(QueueLimitResolver resolver) {
  // No lock: it is installed before the registry is shared.
  queue_limit_ = std::move(resolver);
}

// Fills in a missing kind from the registered route before resolving. A ref that already has a
// kind, or has no route id, is used as it stands, and an unknown route leaves the kind empty. The
// lock covers just the lookup in routes_.
QueueSpec Registry::QueueFor(const TaskRef& ref) const {
  if (ref.route_id.empty() || !ref.kind.empty()) return QueueForKind(ref);
  TaskRef filled = ref;
  {
    std::lock_guard lock(mu_);
    if (auto it = routes_.find(ref.route_id); it != routes_.end()) filled.kind = it->second.kind;
  }
  return QueueForKind(filled);
}

QueueSpec Registry::QueueForKind(const TaskRef& ref) const {
  std::shared_ptr<const Plugin> plugin = GetPlugin(ref.plugin_id);
  return ResolveQueue(plugin.get(), queue_limit_, CallOf(ref));
}

// Checks the saved identity against the task first, then resolves the queue again from the current
// plug-in, so the returned limit can differ from the saved one.
Result<QueueSpec> Registry::RestoreQueue(const QueueSpec& saved, const TaskRef& ref) const {
  if (saved.plugin_id.empty() || saved.plugin_id != ref.plugin_id || saved.limit < 0 ||
      saved.limit > kMaxSavedQueueLimit ||
      (!saved.route_id.empty() && saved.route_id != ref.route_id)) {
    return Error("invalid saved queue");
  }
  // A saved queue with neither route nor target is shared more widely, so the task's target is not
  // compared. Once either is set, the targets must be equal, even if that means both are empty.
  if ((!saved.route_id.empty() || !saved.target_id.empty()) && saved.target_id != ref.target_id) {
    return Error("saved queue connection identity mismatch");
  }
  std::shared_ptr<const Plugin> plugin = GetPlugin(saved.plugin_id);
  // Without the plug-in there is no policy to resolve against, so the saved queue stands
  // unchanged.
  if (!plugin) return saved;
  // A queue saved without a route id has no route that could have gone, so it goes straight to the
  // new resolution.
  bool route_known = saved.route_id.empty();
  if (!route_known) {
    std::lock_guard lock(mu_);
    route_known = routes_.count(saved.route_id) != 0;
  }
  if (route_known) {
    QueueSpec resolved = QueueFor(ref);
    // A changed limit is accepted here, but a changed plug-in, target or route id would move the
    // task to another queue and is an error.
    if (resolved.plugin_id != saved.plugin_id || resolved.target_id != saved.target_id ||
        resolved.route_id != saved.route_id) {
      return Error("unfinished task queue scope changed; a queue data migration is required");
    }
    return resolved;
  }
  // The route has gone: the task keeps its saved group.
  QueueSpec kept = saved;
  kept.bypass_concurrency = !plugin->SupportsConcurrency(ref.kind);
  if (kept.bypass_concurrency) kept.limit = 0;
  return kept;
}

// Drops the error of RestoreQueue and falls back to the saved queue; call RestoreQueue itself
// where a mismatch has to be reported.
QueueSpec Registry::QueueForRecovery(const QueueSpec& saved, const TaskRef& ref) const {
  Result<QueueSpec> restored = RestoreQueue(saved, ref);
  return restored.ok() ? *restored : saved;
}

QueueTicket Registry::Enqueue(const QueueSpec& spec, bool admitted) {
  return scheduler_.Enqueue(spec, admitted);
}

void Registry::RefreshQueueLimits() { scheduler_.RefreshLimits(); }

std::vector<QueueStatus> Registry::Queues() const { return scheduler_.Queues(); }

// Blocks until the ticket is granted or the wait fails. The returned function holds its own copy
// of the ticket, and the caller must run it to give the slot back.
Result<std::function<void()>> Registry::Acquire(const Context& ctx, const Plugin& plugin,
                                                const ModelRoute& route) {
  QueueTicket ticket = Enqueue(QueueFor(RefOf(plugin.id, route)), /*admitted=*/false);
  PLUVO_TRY(ticket.Wait(ctx));
  return std::function<void()>([ticket] { ticket.Release(); });
}

Error Registry::WaitStart(const Context& ctx, const std::string& plugin_id,
                          const ModelRoute& route) {
  QueueSpec spec = QueueFor(RefOf(plugin_id, route));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<StartGate> gate, scheduler_.StartGateFor(spec));
  // With no gate for this queue there is nothing to pass, so the context's own state decides.
  if (!gate) return ctx.Err();
  return gate->Pass(ctx);
}

}  // namespace pluvo::generationengine::runtime
