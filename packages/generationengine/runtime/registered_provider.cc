/*
 * Runs the calls of a provider bound to one route id. Both methods admit the call first, look up
 * the current binding, check it and create a provider for this call alone. Generate also prepares
 * the request, waits for a queue slot and the start gate, and sets the deadline. An early return
 * at any step gives back what was taken so far, through the scope guards.
 */
#include "packages/generationengine/runtime/registered_provider.h"

#include "packages/generationengine/progress.h"
#include "packages/generationengine/runtime/registry.h"

namespace pluvo::generationengine::runtime {
namespace {

// WithExecutionTimeout stores the value under this key and Generate reads it back.
const ContextKey<std::chrono::nanoseconds> kExecutionTimeoutKey;

constexpr std::string_view kNoLongerAvailable = "bound synchronous route is no longer available";

}  // namespace

Context WithExecutionTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithValue(parent, kExecutionTimeoutKey, timeout);
}

namespace internal {

Result<Response> RegisteredProvider::Generate(const Context& ctx, const Request& request) {
  // The parameters are resolved below against the binding, so a request that already went through
  // that step is refused.
  if (request.params_resolved) return Error("registry requires unresolved public parameters");
  PLUVO_ASSIGN_OR_RETURN(CallAdmission call, registry_->BeginRoute(ctx, route_id_));
  ReleaseOnExit release_admission(call.release);
  if (!request.route_id.empty() && request.route_id != route_id_) {
    return Error("request route differs from bound generation route");
  }
  // Read after admission and used for the rest of the call; later checks compare this copy with
  // what the registry holds then.
  Registry::Binding binding = registry_->BindingFor(route_id_);
  if (!(binding.exists && !binding.route.async && binding.plugin->create))
    return Error(std::string(kNoLongerAvailable));
  if (!request.provider.empty() && request.provider != binding.route.provider) {
    return Error("request provider differs from bound generation route");
  }
  PLUVO_ASSIGN_OR_RETURN(Request prepared, registry_->PrepareBound(binding, request));
  PLUVO_TRY(registry_->CheckBinding(call.ctx, binding));

  PLUVO_ASSIGN_OR_RETURN(std::function<void()> release_slot,
                         registry_->Acquire(call.ctx, *binding.plugin, binding.route));
  // Declared after the admission guard and so destroyed first: the slot goes back while the call
  // still counts as admitted.
  ReleaseOnExit release_queue(std::move(release_slot));
  // The catalog may have changed while the call waited for its slot; the plug-in's own check
  // passed for this same binding before the wait.
  PLUVO_TRY(registry_->CheckCurrent(call.ctx, binding));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<Provider> provider, FreshProvider(call.ctx, binding));
  PLUVO_TRY(registry_->WaitStart(call.ctx, binding.plugin_id, binding.route));

  // The budget counts from the start gate, not from the time spent queueing.
  Context run = call.ctx;
  CancelFunc cancel_deadline;
  const std::chrono::nanoseconds* timeout = call.ctx.Value(kExecutionTimeoutKey);
  if (timeout != nullptr && timeout->count() > 0) {
    std::tie(run, cancel_deadline) = WithTimeout(call.ctx, *timeout);
  }
  // Sent with the deadline already running and after both waits, so queueing is not reported as
  // sending. A failed report ends the call before the plug-in is reached.
  PLUVO_TRY(ReportSending(run));
  Result<Response> response = provider->Generate(run, prepared);
  cancel_deadline();
  return response;
}

// Takes no queue slot, passes no start gate and applies no execution timeout; admission and the
// binding check are the same as in Generate.
Result<Response> RegisteredProvider::Get(const Context& ctx, const std::string& id) {
  PLUVO_ASSIGN_OR_RETURN(CallAdmission call, registry_->BeginRoute(ctx, route_id_));
  ReleaseOnExit release_admission(call.release);
  Registry::Binding binding = registry_->BindingFor(route_id_);
  if (!(binding.exists && !binding.route.async && binding.plugin->create))
    return Error(std::string(kNoLongerAvailable));
  PLUVO_TRY(registry_->CheckBinding(call.ctx, binding));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<Provider> provider, FreshProvider(call.ctx, binding));
  return provider->Get(call.ctx, id);
}

}  // namespace internal
}  // namespace pluvo::generationengine::runtime
