// Display metadata: free JSON data shown beside a user message (the bot bridge records
// the message's source and sender there). Copies go through JSON, so a copy holds only
// what JSON can say.
//
//   std::optional<agentcontracts::DisplayMetadata> copy =
//       agentcontracts::CloneCoordinatorDisplayMetadata(plan.display_metadata);
#pragma once

#include <map>
#include <optional>
#include <string>

#include "packages/base/json_value.h"

namespace pluvo::service::agentcontracts {

using DisplayMetadata = std::map<std::string, json::Value>;

// Absent for an absent or empty map, or when the map cannot be written as JSON; otherwise
// the map written as JSON and read back, numbers coming back as floating point.
[[nodiscard]] std::optional<DisplayMetadata> CloneCoordinatorDisplayMetadata(
    const std::optional<DisplayMetadata>& metadata);

}  // namespace pluvo::service::agentcontracts
