// Price quotes of priced routes: admitted and checked against the current binding like any
// call, but without a queue slot or start gate, and normalised against the route's pricing
// before anyone sees them.
#include "packages/base/format.h"
#include "packages/generationengine/prepare.h"
#include "packages/generationengine/runtime/registered_provider.h"
#include "packages/generationengine/runtime/registry.h"

namespace pluvo::generationengine::runtime {
namespace {

namespace pluginapi = modelplugins::pluginapi;

bool EstimatesNeedVersion(const Plugin& plugin) {
  return plugin.catalog_source.has_value() || static_cast<bool>(plugin.catalog_partitions);
}

}  // namespace

Result<pluginapi::Estimate> Registry::Estimate(const Context& ctx,
                                               const pluginapi::EstimateRequest& request) {
  PLUVO_ASSIGN_OR_RETURN(CallAdmission call, BeginRoute(ctx, request.route_id));
  internal::ReleaseOnExit release_admission(call.release);
  if (call.ctx.Done()) return call.ctx.Err();
  Binding binding = BindingFor(request.route_id);
  if (!binding.exists) return Errorf("unknown generation route %q", request.route_id);
  if (!binding.plugin->estimate || !binding.route.pricing) {
    return pluginapi::Estimate{.state = std::string(pluginapi::kEstimateNotApplicable)};
  }
  if (EstimatesNeedVersion(*binding.plugin) && request.version_id.empty()) {
    return Error("dynamic model requires the displayed version ID");
  }
  PLUVO_ASSIGN_OR_RETURN(pluginapi::EstimateRequest prepared,
                         PrepareEstimateRequest(request, binding.route));
  PLUVO_TRY(CheckBinding(call.ctx, binding));
  PLUVO_ASSIGN_OR_RETURN(pluginapi::Estimate answer,
                         binding.plugin->estimate(call.ctx, prepared, binding.route.Clone()));
  return pluginapi::NormalizeEstimate(answer, binding.route.pricing);
}

}  // namespace pluvo::generationengine::runtime
