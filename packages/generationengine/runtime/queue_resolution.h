// Queue resolution: which queue group a call joins, with which concurrency limit, or that it
// bypasses the limits, decided from the plug-in's registered record and the user's limits.
//
//   QueueSpec spec = ResolveQueue(plugin.get(), resolver, {"p", "conn-1", "route-a", "image"});
//   if (!spec.bypass_concurrency) ticket = scheduler.Enqueue(spec, false);
#pragma once

#include <functional>
#include <string_view>

#include "packages/generationengine/plugin.h"
#include "packages/generationengine/queue_policy.h"

namespace pluvo::generationengine::runtime {

// The user's own limit for a queue key: 1-128, or 0 when the user has set none. Any other
// answer is ignored. It may run under the scheduler lock, so it must not call back into the
// registry's queue operations.
using QueueLimitResolver = std::function<int(const QueueSpec&)>;

// The call being resolved; the kind is empty when it is not known.
struct QueueCall {
  std::string_view plugin_id;
  std::string_view target_id;
  std::string_view route_id;
  std::string_view kind;
};

// Resolution against a registered record (null when the plug-in is not registered, which
// bypasses). The resolver is not asked for a bypassing call; it may be empty.
QueueSpec ResolveQueue(const Plugin* plugin, const QueueLimitResolver& resolver,
                       const QueueCall& call);

// The same into a spec kept by the caller, whose strings keep their storage: the scheduler
// resolves on every enqueue under its lock and allocates nothing there.
void ResolveQueueInto(const Plugin* plugin, const QueueLimitResolver& resolver,
                      const QueueCall& call, QueueSpec& spec);

}  // namespace pluvo::generationengine::runtime
