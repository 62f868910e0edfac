// The execution payload conversions of the steps to versions 11 and 12, under the rules
// frozen in those releases. Format 2 gave a queue to a plug-in and optionally a target;
// format 3 lets a queue belong to one model route as well. Neither conversion touches an
// execution's revision, status, result, pending submission or digest.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string v3,
//       migrations::UpgradeQueueHeaderV11(id, payload, digest, result, pending));
//   PLUVO_ASSIGN_OR_RETURN(auto rules, migrations::ModelQueueRulesV12());
//   PLUVO_ASSIGN_OR_RETURN(std::string out,
//       migrations::UpgradeQueueHeaderV12(id, v3, digest, result, pending, rules));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/result.h"

namespace pluvo::repository::migrations {

// One route of the frozen list of the step to 12.
struct ModelQueueRuleV12 {
  std::string plugin_id;
  std::string route_id;
  int64_t limit = 0;
  bool preserve_limit = false;
};

// Rules by (plug-in id, route id).
using ModelQueueRulesByRoute = std::map<std::pair<std::string, std::string>, ModelQueueRuleV12>;

// The 53 rules of testdata/model-queues-v12.json; "invalid v12 model queue rules" for a
// repeated key, an empty id or a limit outside 0 to 128.
[[nodiscard]] Result<ModelQueueRulesByRoute> ModelQueueRulesV12();

// Checks a stored execution against the frozen rules of format 2 and returns its payload
// as format 3, members in name order. Any failed rule gives "unsupported or corrupt v2
// execution; original data preserved".
[[nodiscard]] Result<std::string> UpgradeQueueHeaderV11(std::string_view id,
                                                        std::string_view payload,
                                                        std::string_view digest,
                                                        std::string_view result,
                                                        std::string_view pending);

// Checks a format 3 execution and gives the executions of a listed route a route-level
// queue; returns the stored payload unchanged, byte for byte, when nothing applies. Any
// failed rule gives "unsupported or corrupt v3 execution; original data preserved".
[[nodiscard]] Result<std::string> UpgradeQueueHeaderV12(
    std::string_view id, std::string_view payload, std::string_view digest, std::string_view result,
    std::string_view pending, const ModelQueueRulesByRoute& rules);

}  // namespace pluvo::repository::migrations
