// Media type parsing for attachments: a type token, optionally a slash and a subtype token,
// then parameters (tokens or quoted strings, RFC 2231 names included), as mail and HTTP
// write them.
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::agent::internal {

// The lower-case media type without its parameters; fails on malformed text, malformed
// parameters and a parameter given twice with different values.
Result<std::string> ParseMediaType(std::string_view text);

}  // namespace pluvo::agent::internal
