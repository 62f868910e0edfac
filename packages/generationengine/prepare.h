// Request preparation: before a request reaches a provider it is checked against the route
// it was prepared for and turned into the vendor's terms (identity stamped, prompt rule
// applied, unknown parameters refused, defaults filled in, values normalised and
// translated, reference counts checked). Estimates go through the same checks. Every
// operation works on copies; the caller's request and route never change.
//
//   PLUVO_ASSIGN_OR_RETURN(Request prepared, PreparePluginRequest(request, route));
//   PLUVO_TRY(ValidateRouteAvailable(route));
#pragma once

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/records.h"
#include "packages/modelplugins/pluginapi/pricing.h"

namespace pluvo::generationengine {

// The version check comes first: a request prepared for another version fails with
// "模型版本已更新，请刷新参数后重试" before any other check.
Result<Request> PreparePluginRequest(const Request& request, const ModelRoute& route);

// Only status "available" passes; otherwise the status reason, exactly, or "generation route
// %q is not available".
Error ValidateRouteAvailable(const ModelRoute& route);

// Availability, kind, reference counts and, unless resolved, the parameters.
Error ValidateRequestForRoute(const Request& request, const ModelRoute& route);

// Stamps the route's identity and, when the parameters normalise and translate, replaces them
// by the vendor's; never fails (the caller's own checks report parameter faults).
Request ApplyRoute(const Request& request, const ModelRoute& route);

Result<modelplugins::pluginapi::EstimateRequest> PrepareEstimateRequest(
    const modelplugins::pluginapi::EstimateRequest& request, const ModelRoute& route);

}  // namespace pluvo::generationengine
