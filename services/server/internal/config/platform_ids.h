// Model platform id lists as the settings service accepts them from configuration: a
// comma-separated text of lower-case ids, or the word "none" for no platforms at all.
//
//   auto ids = config::ParseModelPlatformIDs(" Quorvel, local ,quorvel");
//   // *ids holds {"quorvel", "local"}; ParseModelPlatformIDs("") gives no list (nullopt)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::config {

// The failure of a piece that is not a valid platform id.
extern const Error kErrInvalidPlatformIdentity;

// A blank text gives no list (the settings' defaults apply); "none" in any case gives an
// empty list; otherwise each comma-separated piece is trimmed, lower-cased and must match
// ^[a-z][a-z0-9._-]{0,99}$. Repeated ids are dropped, the first keeping its place.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> ParseModelPlatformIDs(
    std::string_view text);

}  // namespace pluvo::config
