// The registry's asynchronous operations: preparing a submission, restoring a saved one,
// and polling, observing and cancelling a remote task from its stored reference alone.
#include <cmath>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/runtime/registered_provider.h"
#include "packages/generationengine/runtime/registry.h"

namespace pluvo::generationengine::runtime {
namespace {

constexpr std::string_view kResumeMismatch =
    "task plugin, route or state version no longer matches";

// A provider able to continue the referenced task in this process.
Result<std::shared_ptr<AsyncProvider>> ResumeProvider(const Context& ctx, const Registry& registry,
                                                      const TaskRef& ref) {
  // State saved under another state_version is refused, not migrated: a reference written at
  // version 1 fails once the plug-in declares 2. A plug-in that is gone or no longer asynchronous
  // gives the same error.
  std::shared_ptr<const Plugin> plugin = registry.GetPlugin(ref.plugin_id);
  if (!plugin || !plugin->async || plugin->async->state_version != ref.state_version) {
    return Error("task plugin or state version no longer matches");
  }
  const std::string& state = ref.state.text();
  // Empty state is accepted, since a task may have none. The size test comes before the parse, so
  // oversized text is rejected without being parsed.
  if (ref.provider_task_id.empty() || state.size() > kMaxTaskStateBytes ||
      (!state.empty() && !json::Parse(state).ok())) {
    return Error("invalid task resume state");
  }
  auto make = [&]() -> Result<std::shared_ptr<AsyncProvider>> {
    // A resume hook takes precedence and skips the route comparison below. With it, a task can
    // continue after its route has left the catalog; the plug-in, its state version and the state
    // text have been checked by then.
    if (plugin->async->resume) {
      TaskRef copy = ref;  // the hook gets its own state
      return plugin->async->resume(ctx, copy);
    }
    std::optional<ModelRoute> route = registry.FindRoute(ref.route_id);
    // Without a hook the task is continued through the ordinary factory, which needs a live route.
    // The route id alone is not enough: a route that kept its id but now names another model,
    // provider or target would attach the task to the wrong remote service, so each field stored
    // by PrepareAsync is compared.
    if (!route || registry.Owner(ref.route_id) != ref.plugin_id || !route->async ||
        route->adapter != ref.adapter || route->provider != ref.provider ||
        route->model != ref.model || route->kind != ref.kind ||
        route->execution_target_id != ref.target_id) {
      return Error(std::string(kResumeMismatch));
    }
    return plugin->async->create(ctx, *route);
  };
  Result<std::shared_ptr<AsyncProvider>> provider = make();
  if (!provider.ok()) return provider.error();
  // A successful result can still hold a null pointer from either hook. ReadTask and CancelTask
  // use the provider without a null check of their own and rely on this one.
  if (!*provider) return Error("async factory returned nil");
  return provider;
}

// Wraps the stored text as raw JSON without checking it, so call it only after ResumeProvider has
// accepted the same reference.
TaskHandle HandleOf(const TaskRef& ref) {
  return TaskHandle{.id = ref.provider_task_id, .state = json::Raw(ref.state.text())};
}

Error CheckUpdate(const TaskUpdate& update) {
  const std::string& status = update.status;
  if (status != "running" && status != "completed" && status != "failed" && status != "canceled") {
    return Error("invalid async task status");
  }
  // The isfinite test is needed for NaN, which compares false against both bounds and would
  // otherwise pass. The ends 0 and 1 are allowed.
  if (!std::isfinite(update.progress) || update.progress < 0 || update.progress > 1) {
    return Error("invalid task progress");
  }
  if (!update.generation_status.empty() && update.generation_status != "completed") {
    return Error("invalid generation observation");
  }
  const std::string& billing = update.billing_status;
  if (!billing.empty() && billing != "awaiting_usage" && billing != "needs_reconciliation") {
    return Error("invalid billing observation");
  }
  // Any settlement observation needs a running task and a billing status. Running with "completed"
  // generation and "awaiting_usage" passes; "completed" generation without billing fails, and so
  // does a "failed" task with "needs_reconciliation".
  if ((!update.generation_status.empty() || !billing.empty()) &&
      (status != "running" || billing.empty())) {
    return Error("settlement observation requires an active task");
  }
  // Only the outcome of the serialisation matters here; the text it produces is dropped.
  if (!json::MarshalChecked(update.result).ok()) return Error("task result is not serializable");
  return {};
}

}  // namespace

// Checks and fills in a submission without starting the remote task. The reference it builds has
// no provider task id yet, and ResumeProvider refuses such a reference.
Result<Submission> Registry::PrepareAsync(const Context& ctx, const Request& request) {
  if (request.params_resolved) return Error("async submission requires public parameters");
  PLUVO_ASSIGN_OR_RETURN(CallAdmission call, BeginRoute(ctx, request.route_id));
  // The admission is given back on every return below, including the early ones taken by the
  // macros.
  internal::ReleaseOnExit release(call.release);
  // Route, plug-in and plug-in id are all taken from this one binding, so the reference cannot mix
  // values from two catalog states.
  Binding binding = BindingFor(request.route_id);
  if (!binding.exists) return Errorf("unknown generation route %q", request.route_id);
  PLUVO_TRY(CheckBinding(call.ctx, binding));
  if (!binding.route.async || !binding.plugin->async) {
    return Errorf("route %q is not asynchronous", binding.route.id);
  }
  PLUVO_ASSIGN_OR_RETURN(Request prepared, PrepareBound(binding, request));

  Submission submission;
  submission.registry_ = this;
  submission.request_ = std::move(prepared);
  // Both forms are kept: the prepared request and the caller's own, unprepared one.
  submission.original_ = request;
  TaskRef& ref = submission.ref_;
  ref.plugin_id = binding.plugin_id;
  ref.route_id = binding.route.id;
  ref.provider = binding.route.provider;
  ref.adapter = binding.route.adapter;
  ref.model = binding.route.model;
  ref.kind = binding.route.kind;
  ref.target_id = binding.route.execution_target_id;
  ref.state_version = binding.plugin->async->state_version;
  // The move comes last because the reference fields above are copied out of binding.route.
  submission.route_ = std::move(binding.route);
  return submission;
}

Result<Submission> Registry::RestoreSubmission(const Context& ctx, const PendingSubmission* pending,
                                               const TaskRef& ref) {
  // Starts any loads that are due but does not wait for them, so the checks below run against the
  // catalog published at that moment.
  RefreshDueCatalogs();
  // The length test only rejects a malformed fingerprint early; the comparison with the current
  // route follows once the binding is known.
  if (!pending || pending->fingerprint.size() != 64 || pending->request.route_id != ref.route_id) {
    return ErrQueuedModelChanged();
  }
  Binding binding = BindingFor(ref.route_id);
  if (!binding.exists) return Error("queued model is not currently available");
  if (RouteFingerprint(binding.route) != pending->fingerprint ||
      binding.plugin_id != ref.plugin_id) {
    return ErrQueuedModelChanged();
  }
  PLUVO_ASSIGN_OR_RETURN(Submission submission, PrepareAsync(ctx, pending->request));
  // The catalog can change between the first comparison and PrepareAsync, which reads the binding
  // again. Repeating the fingerprint test on the route really captured, and comparing the whole
  // reference, closes that gap.
  if (RouteFingerprint(submission.Route()) != pending->fingerprint || !(submission.Ref() == ref)) {
    return ErrQueuedModelChanged();
  }
  return submission;
}

Result<TaskUpdate> Registry::ReadTask(const Context& ctx, const TaskRef& ref, bool observe) {
  PLUVO_ASSIGN_OR_RETURN(CallAdmission call, Begin(ctx, ref.plugin_id));
  internal::ReleaseOnExit release(call.release);
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<AsyncProvider> provider,
                         ResumeProvider(call.ctx, *this, ref));
  // Observation is optional: a provider that does not implement AsyncObserver is polled instead,
  // so ObserveTask still returns an update.
  auto* observer = observe ? dynamic_cast<AsyncObserver*>(provider.get()) : nullptr;
  PLUVO_ASSIGN_OR_RETURN(TaskUpdate update, observer ? observer->Observe(call.ctx, HandleOf(ref))
                                                     : provider->Poll(call.ctx, HandleOf(ref)));
  // Plug-in output is checked before it leaves the registry, so callers of PollTask and
  // ObserveTask can rely on the status names and the 0 to 1 progress range.
  PLUVO_TRY(CheckUpdate(update));
  return update;
}

Result<TaskUpdate> Registry::PollTask(const Context& ctx, const TaskRef& ref) {
  return ReadTask(ctx, ref, /*observe=*/false);
}

Result<TaskUpdate> Registry::ObserveTask(const Context& ctx, const TaskRef& ref) {
  return ReadTask(ctx, ref, /*observe=*/true);
}

Result<bool> Registry::CancelTask(const Context& ctx, const TaskRef& ref) {
  PLUVO_ASSIGN_OR_RETURN(CallAdmission call, Begin(ctx, ref.plugin_id));
  internal::ReleaseOnExit release(call.release);
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<AsyncProvider> provider,
                         ResumeProvider(call.ctx, *this, ref));
  // Cancelling has no fallback, unlike observing. A provider without AsyncCanceler yields a
  // distinct error, so callers can tell "unsupported" from a cancel that was tried.
  auto* canceler = dynamic_cast<AsyncCanceler*>(provider.get());
  if (!canceler) return ErrRemoteCancellationUnsupported();
  return canceler->Cancel(call.ctx, HandleOf(ref));
}

}  // namespace pluvo::generationengine::runtime
