/*
 * Turns a generation or estimate request into one bound to a given model route, or refuses it.
 * Both paths compare the request's optional identity fields with the route, fill in parameter
 * defaults, check parameters and reference counts, and end with translation to the vendor's form.
 * The params_resolved flag marks parameters that are already translated: it turns off the
 * parameter steps so that they are not applied twice, while the reference count checks still run.
 */
#include "packages/generationengine/prepare.h"

#include <optional>
#include <string>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/generationengine/param_values.h"
#include "packages/generationengine/params.h"

namespace pluvo::generationengine {
namespace {

using modelplugins::pluginapi::EstimateRequest;

// An empty version_id skips the check, so a caller may leave the version open.
Error CheckVersion(const std::string& version_id, const ModelRoute& route) {
  if (!version_id.empty() && version_id != route.version_id) {
    return Error("模型版本已更新，请刷新参数后重试");
  }
  return Error();
}

Error CheckRouteID(const std::string& route_id, const ModelRoute& route) {
  if (!route_id.empty() && route_id != route.id) {
    return Errorf("request route does not match %q", route.id);
  }
  return Error();
}

// The pointer refers into route.params and is valid only while that vector lives unchanged.
const ParamSpec* FindSpec(const ModelRoute& route, const std::string& name) {
  for (const ParamSpec& spec : route.params) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// A copy of the parameters (values are copied deeply with the map), checked for undeclared
// names, with defaults filled in and required values enforced unless already resolved.
Result<Params> PrepareParams(const Params& params, bool resolved, const ModelRoute& route) {
  Params out = params;
  // Resolved parameters are already in the vendor's form, so the route's declared names and
  // defaults are not applied to them.
  if (resolved) return out;
  for (const auto& [name, value] : out) {
    if (FindSpec(route, name) == nullptr) return Errorf("unknown parameter %q", name);
  }
  for (const ParamSpec& spec : route.params) {
    auto it = out.find(spec.name);
    // A default fills only an absent key. An explicit null stays as it is and counts as missing if
    // the parameter is required.
    if (it == out.end() && !spec.default_value.is_null()) {
      it = out.emplace(spec.name, spec.default_value).first;
    }
    if (!spec.required) continue;
    bool missing = it == out.end() || it->second.is_null();
    if (!missing) {
      std::optional<std::string> text = ParamTextValue(it->second);
      // Text such as "  " counts as missing; a value for which ParamTextValue gives no text does
      // not.
      missing = text && strings::TrimSpace(*text).empty();
    }
    if (missing) return Errorf("parameter %q is required", spec.name);
  }
  return out;
}

Error CheckInputs(const Params& params, bool resolved, int64_t reference_count,
                  const ModelRoute& route) {
  if (reference_count < 0) return Error("reference count must not be negative");
  if (reference_count > 0 && !route.supports_reference_urls) {
    return Errorf("route %q does not support reference URLs", route.id);
  }
  // A max_reference_urls of 0 sets no limit. Like the checks above, this one runs for resolved
  // parameters too.
  if (route.max_reference_urls > 0 && route.max_reference_urls < reference_count) {
    return Errorf("route %q supports at most %d reference URLs", route.id,
                  route.max_reference_urls);
  }
  if (resolved) return Error();
  PLUVO_ASSIGN_OR_RETURN(Params normalised, NormalizeRouteParams(params, route));
  PLUVO_TRY(ValidateRouteParamTranslation(normalised, route));
  if (reference_count == 0) return Error();
  const Params defaults = CanonicalDefaults(route);
  for (const ParamSpec& spec : route.params) {
    // Finds the value that will be in effect: the caller's unless it is empty, otherwise the
    // default. A conflict with references can thus come from a default the caller never sent.
    const json::Value* value = nullptr;
    if (auto it = normalised.find(spec.name);
        it != normalised.end() && !IsEmptyParamValue(it->second)) {
      value = &it->second;
    } else if (auto def = defaults.find(spec.name); def != defaults.end()) {
      value = &def->second;
    }
    if (value == nullptr) continue;
    std::optional<std::string> text = ComparableParamText(*value);
    if (!text) continue;
    for (const ParamOption& option : spec.options) {
      if (option.value == *text && option.requires_no_reference_urls) {
        return Errorf("route %q parameter %q value %q requires no reference URLs", route.id,
                      spec.name, *text);
      }
    }
  }
  return Error();
}

// Blank entries do not count, so {"a", " "} gives 1.
int64_t CountReferences(const std::vector<std::string>& urls) {
  int64_t count = 0;
  for (const std::string& url : urls) {
    if (!strings::TrimSpace(url).empty()) ++count;
  }
  return count;
}

// Normalised, then translated; the first error wins.
Result<Params> VendorParams(const Params& params, const ModelRoute& route) {
  PLUVO_ASSIGN_OR_RETURN(Params normalised, NormalizeRouteParams(params, route));
  return TranslateRouteParams(normalised, route);
}

}  // namespace

Result<Request> PreparePluginRequest(const Request& request, const ModelRoute& route) {
  PLUVO_TRY(CheckVersion(request.version_id, route));
  PLUVO_TRY(CheckRouteID(request.route_id, route));
  if (!request.provider.empty() && request.provider != route.provider) {
    return Errorf("request provider does not match %q", route.provider);
  }
  if (!request.model.empty() && request.model != route.model) {
    return Errorf("request model does not match %q", route.model);
  }
  Request prepared = request;
  // Mode none drops a given prompt without an error, optional accepts a blank one, and any other
  // mode requires text.
  if (route.prompt_mode == kPromptModeNone) {
    prepared.prompt.clear();
  } else if (route.prompt_mode != kPromptModeOptional &&
             strings::TrimSpace(prepared.prompt).empty()) {
    return Error("prompt is required");
  }
  PLUVO_ASSIGN_OR_RETURN(prepared.params,
                         PrepareParams(request.params, request.params_resolved, route));
  // Must come before ApplyRoute, which has no way to return an error: unresolved parameters that
  // the route cannot translate are reported here.
  PLUVO_TRY(ValidateRequestForRoute(prepared, route));
  return ApplyRoute(prepared, route);
}

Error ValidateRouteAvailable(const ModelRoute& route) {
  if (route.status == kRouteStatusAvailable) return Error();
  if (!route.status_reason.empty()) return Error(route.status_reason);
  return Errorf("generation route %q is not available", route.id);
}

Error ValidateRequestForRoute(const Request& request, const ModelRoute& route) {
  PLUVO_TRY(ValidateRouteAvailable(route));
  if (!request.kind.empty() && request.kind != route.kind) {
    return Errorf("route %q is %s, not %s", route.id, route.kind, request.kind);
  }
  return CheckInputs(request.params, request.params_resolved,
                     CountReferences(request.reference_urls), route);
}

Request ApplyRoute(const Request& request, const ModelRoute& route) {
  Request out = request;
  out.kind = route.kind;
  out.route_id = route.id;
  out.family_id = route.family_id;
  out.version_id = route.version_id;
  out.provider = route.provider;
  // A model given by the caller is kept; PreparePluginRequest has already made sure that it equals
  // the route's.
  if (out.model.empty()) out.model = route.model;
  if (!out.params_resolved) {
    // If translation fails, the parameters and the flag stay as they were, so the flag is set here
    // only after a successful translation.
    if (Result<Params> vendor = VendorParams(out.params, route); vendor.ok()) {
      out.params = std::move(vendor).value();
      out.params_resolved = true;
    }
  }
  return out;
}

Result<EstimateRequest> PrepareEstimateRequest(const EstimateRequest& request,
                                               const ModelRoute& route) {
  PLUVO_TRY(request.ValidateMetrics());
  PLUVO_TRY(CheckVersion(request.version_id, route));
  PLUVO_TRY(CheckRouteID(request.route_id, route));
  PLUVO_TRY(ValidateRouteAvailable(route));
  // Estimate parameters are treated as untranslated, hence the false here and in CheckInputs.
  PLUVO_ASSIGN_OR_RETURN(Params params, PrepareParams(request.params, false, route));
  // The three counts are added up against one limit: 2, 1 and 1 make 4, which a route with a
  // max_reference_urls of 3 refuses.
  PLUVO_TRY(CheckInputs(
      params, false,
      request.reference_count + request.reference_video_count + request.reference_audio_count,
      route));
  // Starts from params again, since CheckInputs normalises a copy of its own. Unlike in
  // ApplyRoute, a translation error ends the call.
  PLUVO_ASSIGN_OR_RETURN(Params vendor, VendorParams(params, route));
  EstimateRequest out = request;
  out.route_id = route.id;
  out.version_id = route.version_id;
  out.capability = route.kind;
  out.model = route.model;
  out.connection_id = route.execution_target_id;
  out.params = std::move(vendor);
  return out;
}

}  // namespace pluvo::generationengine
