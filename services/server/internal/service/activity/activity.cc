/*
 * Counts generation tasks first and agent sessions second, once both readers are set and the
 * context is not done. A failed reader or a negative generation count ends the call with an error,
 * so a caller gets both counts and their sum or none.
 */
#include "services/server/internal/service/activity/activity.h"

#include "packages/base/format.h"

namespace pluvo::service::activity {

Result<activity::Snapshot> Service::Snapshot(const Context& ctx) const {
  if (!agents_) return Errorf("agent task reader is nil");
  if (!generation_) return Errorf("generation task counter is nil");
  if (ctx.Done()) return ctx.Err();
  Result<int64_t> generation = generation_(ctx);
  if (!generation.ok()) return Errorf("counting active generation tasks: %w", generation.error());
  if (*generation < 0) {
    return Errorf("counting active generation tasks: negative count %d", *generation);
  }
  Result<int64_t> agents = agents_(ctx);
  if (!agents.ok()) return Errorf("listing active Agent sessions: %w", agents.error());
  return activity::Snapshot{
      .agent_tasks = *agents, .generation_tasks = *generation, .total = *agents + *generation};
}

}  // namespace pluvo::service::activity
