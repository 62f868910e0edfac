/*
 * Checks a request's parameters against a route and rewrites them into the vendor's names and
 * values. Normalisation comes first: it brings declared values to the form of their type, then
 * compares combinations on the result. Translation works on a copy that joins, moves and constants
 * change in turn, so each step sees what the earlier ones left. Combination checks and joins share
 * LookUp, which falls back on the canonical defaults and reports where a value came from; a group
 * made of defaults alone is left alone. Errors carry the route id.
 */
#include "packages/generationengine/params.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/generationengine/param_values.h"

namespace pluvo::generationengine {
namespace {

Result<json::Value> NormalizeValue(const ParamSpec& spec, const json::Value& value) {
  if (spec.type == kParamTypeText) {
    std::optional<std::string> text = ParamTextValue(value);
    if (!text) return Error("must be a string");
    return json::Value(nlohmann::ordered_json(strings::TrimSpaceCopy(*text)));
  }
  if (spec.type == kParamTypeNumber) {
    std::optional<double> number = ParamFloatValue(value);
    if (!number) return Error("must be a number");
    if (spec.min && *number < *spec.min) {
      return Errorf("must be >= %s", FormatParamNumber(*spec.min));
    }
    if (spec.max && *number > *spec.max) {
      return Errorf("must be <= %s", FormatParamNumber(*spec.max));
    }
    return json::Value(nlohmann::ordered_json(*number));
  }
  if (spec.type == kParamTypeSelect) {
    std::optional<std::string> text = ComparableParamText(value);
    if (!text) return Error("must be a string or number");
    // A select without options takes any string or number. With options the whole text must match,
    // so 16 does not pass for "16:9".
    if (!spec.options.empty()) {
      std::vector<std::string> values;
      bool found = false;
      for (const ParamOption& option : spec.options) {
        values.push_back(option.value);
        found = found || option.value == *text;
      }
      if (!found) return Errorf("must be one of %s", strings::JoinStrings(values, ", "));
    }
    return json::Value(nlohmann::ordered_json(*text));
  }
  if (spec.type == kParamTypeBoolean) {
    std::optional<bool> flag = ParamBoolValue(value);
    if (!flag) return Error("must be a boolean");
    return json::Value(nlohmann::ordered_json(*flag));
  }
  return value;
}

// A value of the dictionary, or the canonical default when absent or empty; from_request
// tells which.
struct Lookup {
  // Points into one of the two dictionaries given to LookUp, so it must be read before that entry
  // is erased or replaced. Null means neither has the name.
  const json::Value* value = nullptr;
  bool from_request = false;
};

Lookup LookUp(const Params& params, const Params& defaults, const std::string& name) {
  if (auto it = params.find(name); it != params.end() && !IsEmptyParamValue(it->second)) {
    return {&it->second, true};
  }
  if (auto it = defaults.find(name); it != defaults.end()) return {&it->second, false};
  return {};
}

// Builds one tuple per combo, in the order of combo.params, and looks for an equal one in allowed.
// With size 512.0 and quality "hd" the tuple is {"512", "hd"}, which must be listed as such.
Error CheckCombos(const Params& params, const ModelRoute& route) {
  if (route.combos.empty()) return Error();
  const Params defaults = CanonicalDefaults(route);
  for (const ParamCombo& combo : route.combos) {
    const std::string names = strings::JoinStrings(combo.params, "+");
    std::vector<std::string> tuple;
    bool any_from_request = false;
    for (const std::string& name : combo.params) {
      Lookup found = LookUp(params, defaults, name);
      if (found.value == nullptr) {
        return Errorf("route %q parameter combo %s is missing %q", route.id, names, name);
      }
      std::optional<std::string> text = ComparableParamText(*found.value);
      if (!text) {
        return Errorf("route %q parameter combo %s value for %q must be a string or number",
                      route.id, names, name);
      }
      any_from_request = any_from_request || found.from_request;
      tuple.push_back(std::move(*text));
    }
    // A tuple made wholly of defaults is not checked, so a route may have defaults that its own
    // allowed list lacks.
    if (!any_from_request) continue;
    bool allowed = false;
    for (const std::vector<std::string>& candidate : combo.allowed) {
      if (candidate == tuple) allowed = true;
    }
    if (!allowed) {
      return Errorf("route %q parameter combo %s has no mapping for %s", route.id, names,
                    strings::JoinStrings(tuple, "|"));
    }
  }
  return Error();
}

// Replaces the source parameters with one looked-up value. Duration 5.0 from the request and a
// default resolution of "720p" give the key "5|720p"; its table entry is stored under join.to. The
// defaults are only read, never written to out, and a key that is not in the table is an error.
Error ApplyJoin(const ParamJoin& join, const Params& defaults, const ModelRoute& route,
                Params* out) {
  if (join.to.empty() || join.from.empty()) return Error();
  std::vector<std::string> texts;
  bool any_from_request = false;
  for (const ParamID& id : join.from) {
    Lookup found = LookUp(*out, defaults, id);
    if (found.value == nullptr) {
      return Errorf("route %q parameter join %q is missing %q", route.id, join.to, id);
    }
    std::optional<std::string> text = ComparableParamText(*found.value);
    if (!text) {
      return Errorf("route %q parameter join %q value for %q must be a string or number", route.id,
                    join.to, id);
    }
    any_from_request = any_from_request || found.from_request;
    texts.push_back(std::move(*text));
  }
  if (!any_from_request) return Error();
  const std::string key = strings::JoinStrings(texts, "|");
  auto mapped = join.table.find(key);
  if (mapped == join.table.end()) {
    return Errorf("route %q parameter join %q has no mapping for %q", route.id, join.to, key);
  }
  // The sources go before the target is written, so a join may reuse a source's name as its target
  // without losing the result.
  for (const ParamID& id : join.from) out->erase(id);
  (*out)[join.to] = json::Value(nlohmann::ordered_json(mapped->second));
  return Error();
}

void ApplyMove(const ParamMove& move, Params* out) {
  auto it = out->find(move.from);
  if (it == out->end() || IsEmptyParamValue(it->second)) return;
  // A copy, because erasing the entry below would destroy the original.
  json::Value value = it->second;
  if (!move.values.empty()) {
    // A value the table does not list, or one with no comparable text, moves on unchanged with its
    // JSON type; a mapped one becomes a string.
    if (std::optional<std::string> text = ComparableParamText(value)) {
      if (auto mapped = move.values.find(*text); mapped != move.values.end()) {
        value = json::Value(nlohmann::ordered_json(mapped->second));
      }
    }
  }
  const std::string& target = move.to.empty() ? move.from : move.to;
  if (target != move.from) out->erase(it);
  (*out)[target] = std::move(value);
}

}  // namespace

// Blank and null defaults are left out, so LookUp can take any default it finds as a real value.
Params CanonicalDefaults(const ModelRoute& route) {
  Params defaults;
  for (const RouteParam& param : route.canonical_params) {
    if (!IsEmptyParamValue(param.default_value)) defaults[param.id] = param.default_value;
  }
  return defaults;
}

Result<Params> NormalizeRouteParams(const Params& params, const ModelRoute& route) {
  if (params.empty()) return Params{};
  Params out = params;
  for (const ParamSpec& spec : route.params) {
    auto it = params.find(spec.name);
    if (it == params.end() || IsEmptyParamValue(it->second)) {
      if (spec.required) {
        return Errorf("route %q parameter %q is required", route.id, spec.name);
      }
      continue;
    }
    Result<json::Value> normalised = NormalizeValue(spec, it->second);
    if (!normalised.ok()) {
      return Errorf("route %q parameter %q: %w", route.id, spec.name, normalised.error());
    }
    out[spec.name] = std::move(normalised).value();
  }
  // Runs on the normalised copy, where blank entries are still as given; LookUp treats those as
  // absent and takes the default.
  PLUVO_TRY(CheckCombos(out, route));
  return out;
}

Result<Params> TranslateRouteParams(const Params& params, const ModelRoute& route) {
  // With constants declared, an empty dictionary still goes through the steps, since constants are
  // sent regardless of the request.
  if (params.empty() && route.translation.consts.empty()) return Params{};
  Params out = params;
  const Params defaults = CanonicalDefaults(route);
  // Joins erase their sources, so a later move finds only what no join has used up.
  for (const ParamJoin& join : route.translation.joins) {
    PLUVO_TRY(ApplyJoin(join, defaults, route, &out));
  }
  for (const ParamMove& move : route.translation.moves) ApplyMove(move, &out);
  // Set last, a constant replaces a request value, move or join result of the same name.
  for (const VendorConst& constant : route.translation.consts) {
    if (!constant.to.empty()) out[constant.to] = constant.value;
  }
  return out;
}

// Runs the full translation and drops the result, so this check cannot disagree with the real
// translation.
Error ValidateRouteParamTranslation(const Params& params, const ModelRoute& route) {
  Result<Params> translated = TranslateRouteParams(params, route);
  return translated.ok() ? Error() : translated.error();
}

}  // namespace pluvo::generationengine
