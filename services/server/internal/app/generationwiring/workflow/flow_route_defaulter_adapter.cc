/*
 * Finds a kind's default route by walking the project's preferences, where each remembered choice
 * is the key of the next map. A missing or blank link ends the walk as not found.
 */
#include "services/server/internal/app/generationwiring/workflow/flow_route_defaulter_adapter.h"

#include <string>

#include "packages/base/strings.h"

namespace pluvo::app::generationwiring::workflow {
namespace {

// The trimmed entry of key; empty when there is none.
std::string TrimmedChoice(const domain::generationrecords::GenerationKindChoices& choices,
                          const std::string& key) {
  auto it = choices.find(key);
  return it == choices.end() ? std::string() : strings::TrimSpaceCopy(it->second);
}

}  // namespace

std::pair<FlowRouteDefault, bool> FlowRouteDefaulterAdapter::DefaultFlowRoute(
    const Context& ctx, std::string_view project_id, std::string_view kind) const {
  const std::string wanted = strings::TrimSpaceCopy(kind);
  // The empty braces value-initialize the pair, so its flag is false.
  if (!service_ || wanted.empty()) return {};
  auto [prefs, found] = service_->ProjectPreferences(ctx, project_id);
  if (!found) return {};
  // For example, "image" may lead to family "fam-img", then version "ver-2", then route "route-b".
  // Trimming at each step matters because the result is looked up exactly.
  const std::string family = TrimmedChoice(prefs.family_ids, wanted);
  if (family.empty()) return {};
  const std::string version = TrimmedChoice(prefs.version_ids, family);
  if (version.empty()) return {};
  const std::string route = TrimmedChoice(prefs.route_ids, version);
  if (route.empty()) return {};
  FlowRouteDefault answer{.route_id = route};
  // A route with no remembered parameters is still found; its params stay unset, which differs
  // from an empty set.
  if (auto params = prefs.route_params.find(route); params != prefs.route_params.end()) {
    answer.params = params->second;
  }
  return {std::move(answer), true};
}

}  // namespace pluvo::app::generationwiring::workflow
