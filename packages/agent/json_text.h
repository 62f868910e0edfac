// Checks of raw JSON bytes that the agent records carry (checkpoint metadata, tool input and
// output, form values).
#pragma once

#include <string_view>

namespace pluvo::agent::internal {

// True when text holds exactly one JSON value, with white space at most around it.
bool ValidJSON(std::string_view text);

}  // namespace pluvo::agent::internal
