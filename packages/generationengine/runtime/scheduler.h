// The queue scheduler of a registry: queue groups keyed [plug-in, target, route] that bound
// how many calls run at once, space the admissions of rate-limited routes, and keep the
// order of their waiting tickets.
//
//   QueueTicket ticket = scheduler.Enqueue(spec, /*admitted=*/false);
//   PLUVO_TRY(ticket.Wait(ctx));   // holds a slot from here on
//   Work();
//   ticket.Release();
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/plugin.h"
#include "packages/generationengine/queue_policy.h"
#include "packages/generationengine/runtime/queue_resolution.h"
#include "packages/generationengine/runtime/queue_status.h"
#include "packages/generationengine/runtime/spin_mutex.h"
#include "packages/generationengine/runtime/start_gate.h"

namespace pluvo::generationengine::runtime {

namespace internal {
struct SchedulerCore;
struct TicketState;
}  // namespace internal

// One place in a queue group's line, or a slot once granted. Copies share one ticket.
class QueueTicket {
 public:
  QueueTicket() = default;

  // Until the ticket is granted or ctx ends (the ticket is then released and ctx's error
  // returned); "context canceled" when someone else released it or the scheduler closed.
  Error Wait(const Context& ctx) const;
  // Gives back the slot or the place in line; later calls do nothing.
  void Release() const;
  // 1-based place in line (1: next to be admitted); 0 when not waiting or bypassing.
  int Position() const;

 private:
  friend class Scheduler;
  explicit QueueTicket(std::shared_ptr<internal::TicketState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::TicketState> state_;
};

// What the scheduler reads of the registry. Both are called with the scheduler lock held.
struct SchedulerHost {
  // The registered record, or null.
  std::function<std::shared_ptr<const Plugin>(const std::string& plugin_id)> find_plugin;
  // The user's limits; the registry installs them before it is shared.
  const QueueLimitResolver* limit_resolver = nullptr;
};

class Scheduler {
 public:
  explicit Scheduler(SchedulerHost host);
  ~Scheduler();  // closes and ends the timer thread
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A ticket for a spec made by queue resolution; admitted grants a slot at once, whatever
  // the limit (a slot held before a restart). Never fails: after Close the ticket is
  // released at birth.
  QueueTicket Enqueue(const QueueSpec& spec, bool admitted);

  // The start gate of a resolved spec's group when its route policy has a rate limit (the
  // group is created when missing), else null; "context canceled" after Close.
  Result<std::shared_ptr<StartGate>> StartGateFor(const QueueSpec& spec);

  // Every group of a registered plug-in takes its limit from a fresh resolution.
  void RefreshLimits();

  std::vector<QueueStatus> Queues() const;

  // Wakes every waiting ticket without a slot and stops every pending admission timer.
  void Close();

  // Called by the registry, with its plug-in table's write lock held, after every change of
  // the table: the scheduler reads a plug-in's record again only after one.
  void PluginsChanged();

  // For a plug-in's removal, which holds the lock across its check and commit.
  std::unique_lock<SpinMutex> Lock();
  bool PluginHasWorkLocked(const std::string& plugin_id) const;
  void RemovePluginLocked(const std::string& plugin_id);

 private:
  std::shared_ptr<internal::SchedulerCore> core_;
};

}  // namespace pluvo::generationengine::runtime
