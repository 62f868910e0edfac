/*
 * Fills a QueueSpec in layers: the plug-in's queue policy sets key and limit, a policy of the
 * route replaces them, and the user's limit may then replace the number. The bypass decision falls
 * before that last step, so a bypassing spec has limit 0 but keeps the key found so far.
 */
#include "packages/generationengine/runtime/queue_resolution.h"

#include <string>

namespace pluvo::generationengine::runtime {
namespace {

constexpr int kMaxQueueLimit = 128;

}  // namespace

QueueSpec ResolveQueue(const Plugin* plugin, const QueueLimitResolver& resolver,
                       const QueueCall& call) {
  QueueSpec spec;
  ResolveQueueInto(plugin, resolver, call, spec);
  return spec;
}

void ResolveQueueInto(const Plugin* plugin, const QueueLimitResolver& resolver,
                      const QueueCall& call, QueueSpec& spec) {
  // A null plug-in goes through the same steps with a default record, so no later line has to test
  // the pointer.
  static const Plugin kUnregistered;
  const Plugin& record = plugin ? *plugin : kUnregistered;
  // The caller's spec may still hold an earlier result, so it is reset before any policy adds to
  // it.
  spec.plugin_id.assign(call.plugin_id);
  spec.target_id.clear();
  spec.route_id.clear();
  spec.limit = 0;
  spec.bypass_concurrency = false;

  if (record.queue_policy) {
    const QueuePolicy& policy = *record.queue_policy;
    spec.limit = policy.max_concurrent;
    if (policy.scope == kQueueScopeConnection) {
      spec.target_id.assign(call.target_id);
      if (policy.target_limit) {
        auto [limit, known] = policy.target_limit(call.target_id);
        // A hook answer out of range must not lift the limit: it gives one slot.
        if (known) spec.limit = (limit >= 0 && limit <= kMaxQueueLimit) ? limit : 1;
      }
    }
  }
  // Route ids are never empty, so a call without one has no route policy.
  if (auto it = call.route_id.empty()
                    ? record.route_queue_policies.end()
                    : record.route_queue_policies.find(std::string(call.route_id));
      it != record.route_queue_policies.end()) {
    // With 3 from the plug-in's policy and 7 here, the limit becomes 7.
    spec.target_id.assign(call.target_id);
    spec.route_id.assign(call.route_id);
    spec.limit = it->second.max_concurrent;
  }

  std::string_view kind = call.kind;
  if (kind.empty() && !call.route_id.empty()) {
    for (const ModelRoute& route : record.catalog.routes) {
      if (route.id == call.route_id) {
        kind = route.kind;
        break;
      }
    }
  }
  // An unknown route leaves the kind empty but still takes the first branch.
  const bool bypass = (!call.route_id.empty() || !kind.empty()) ? !record.SupportsConcurrency(kind)
                                                                : record.concurrency_kinds.empty();
  if (bypass) {
    spec.limit = 0;
    spec.bypass_concurrency = true;
    return;
  }
  if (resolver) {
    // The resolver sees the final key and the limit found so far.
    const int user_limit = resolver(spec);
    if (user_limit >= 1 && user_limit <= kMaxQueueLimit) spec.limit = user_limit;
  }
}

}  // namespace pluvo::generationengine::runtime
