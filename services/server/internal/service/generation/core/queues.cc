// The queue views of the plug-in runtime: the groups with their limits and activity, and the
// user's limits for them, kept by the runtime under a revision.
#include <utility>

#include "packages/base/on_exit.h"
#include "packages/base/time_text.h"
#include "packages/generationengine/tasks/manager.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/queue_views.h"
#include "services/server/internal/service/generation/core/service_fields.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;
namespace gentasks = generationengine::tasks;

namespace {

std::string QueuesObservedNow() { return FormatRFC3339Nano(Time::Now()); }

// An answer with a time and a state but no groups, for the cases where there is no snapshot to
// show.
dg::GenerationQueuesResponse QueuesInState(std::string_view state) {
  return dg::GenerationQueuesResponse{.observed_at = QueuesObservedNow(),
                                      .state = std::string(state)};
}

// Covers a manager that is starting or has not been started. A closed manager is left out, because
// inspection shows it as "unavailable" and not as "starting".
bool RuntimeNotRunningYet(const Error& err) {
  return Is(err, gentasks::ErrManagerStarting()) || Is(err, gentasks::ErrManagerNotStarted());
}

// Sorts the runtime's refusals into the error kinds a caller sees: invalid settings are invalid
// input, changed settings a conflict, and a runtime that is unavailable, not running yet or closed
// is unavailable. An error not named here counts as internal.
std::string_view QueueUpdateFailureKind(const Error& err) {
  if (Is(err, generationplugins::ErrQueueSettingsInvalid())) return dg::kErrorKindInvalidInput;
  if (Is(err, generationplugins::ErrQueueSettingsChanged())) return dg::kErrorKindConflict;
  if (Is(err, generationplugins::ErrQueueSettingsUnavailable()) || RuntimeNotRunningYet(err) ||
      Is(err, gentasks::ErrManagerClosed())) {
    return dg::kErrorKindUnavailable;
  }
  return dg::kErrorKindInternal;
}

}  // namespace

dg::GenerationQueuesResponse GenerationQueuesResponseOf(
    const generationplugins::QueueSettingsSnapshot& snapshot) {
  // The observed time is when this answer is built; it is not read from the snapshot.
  dg::GenerationQueuesResponse answer{.revision = snapshot.revision,
                                      .configurable = snapshot.configurable,
                                      .observed_at = QueuesObservedNow(),
                                      .state = "ready"};
  answer.groups.reserve(snapshot.groups.size());
  for (const generationengine::runtime::QueueInspection& live : snapshot.groups) {
    dg::GenerationQueueGroup group{
        .id = dg::QueueGroupID(live.plugin_id, live.target_id, live.route_id),
        .plugin_id = live.plugin_id,
        .credential_ids = live.credential_ids,
        .route_id = live.route_id,
        .target_id = live.target_id,
        .label = live.label,
        .target_label = live.target_label,
        .scope = live.scope,
        .policy_source = live.policy_source,
        .catalog_state = live.catalog_state,
        .occupied = live.active,
        .waiting = live.waiting,
        .rate_limited = live.rate_limited,
        .reference = live.reference,
        .reference_url = live.reference_url,
    };
    // A limit of 4 gives "limited" with max_concurrent 4; a limit of 0 or -1 gives "unlimited" and
    // leaves max_concurrent unset.
    if (live.limit > 0) {
      group.limit_mode = "limited";
      group.max_concurrent = live.limit;
    } else {
      group.limit_mode = "unlimited";
    }
    // Filled only where the runtime reports a rate limit, so a group without one stays distinct
    // from a group whose value is zero.
    if (live.rate_limit) {
      group.rate_limit = dg::GenerationQueueRateLimit{.value = live.rate_limit->value,
                                                      .unit = live.rate_limit->unit};
    }
    group.routes.reserve(live.routes.size());
    for (const generationengine::runtime::QueueRoute& route : live.routes) {
      group.routes.push_back(
          {.id = route.id, .label = route.label, .kind = route.kind, .status = route.status});
    }
    answer.groups.push_back(std::move(group));
  }
  return answer;
}

// A runtime that cannot be inspected yet, or no longer, is a successful answer with a state, so
// the screen has something to show. Only the remaining errors of the runtime are returned as
// errors.
Result<dg::GenerationQueuesResponse> GenerationService::InspectGenerationQueues(
    const Context& ctx) const {
  const catalog::PluginView plugins = Plugins();
  // Must be asked before the null check below: a failed installation without a runtime would
  // otherwise read as "starting", as if it were still to come.
  if (plugins.installation_error()) return QueuesInState("unavailable");
  generationplugins::Runtime* runtime = plugins.InstalledRuntime();
  // Before plug-ins are installed the runtime is as far as one that has not started.
  if (!runtime) return QueuesInState("starting");
  Result<generationplugins::QueueSettingsSnapshot> snapshot = runtime->InspectQueueSettings(ctx);
  if (snapshot.ok()) return GenerationQueuesResponseOf(*snapshot);
  if (RuntimeNotRunningYet(snapshot.error())) return QueuesInState("starting");
  if (Is(snapshot.error(), gentasks::ErrManagerClosed())) return QueuesInState("unavailable");
  return dg::WrapError(dg::kErrorKindUnavailable, snapshot.error());
}

// Needs a workspace admission, which inspection does without. The revision and limits go to the
// runtime as given, and its refusals are sorted by QueueUpdateFailureKind.
Result<dg::GenerationQueuesResponse> GenerationService::UpdateGenerationQueues(
    const Context& ctx, uint64_t expected_revision,
    const std::map<std::string, int64_t>& limits) const {
  PLUVO_ASSIGN_OR_RETURN(WorkspaceLease lease, BeginWorkspaceAdmission(ctx));
  // Ends the admission when the function returns, by whichever path, so it covers both the
  // runtime's update and the building of the answer.
  OnExit admitted(std::move(lease));

  const catalog::PluginView plugins = Plugins();
  generationplugins::Runtime* runtime = plugins.InstalledRuntime();
  // Where inspection answers "starting", an update without a runtime is an error, because the
  // limits could not be handed to anything.
  if (!runtime) {
    return dg::WrapError(dg::kErrorKindUnavailable,
                         generationplugins::ErrQueueSettingsUnavailable());
  }
  Result<generationplugins::QueueSettingsSnapshot> updated =
      runtime->UpdateQueueSettings(ctx, expected_revision, limits);
  if (!updated.ok()) return dg::WrapError(QueueUpdateFailureKind(updated.error()), updated.error());
  // Built from the snapshot the update itself returned, so the caller gets the revision to send
  // with its next update without a second inspection.
  return GenerationQueuesResponseOf(*updated);
}

}  // namespace pluvo::service::generation::core
