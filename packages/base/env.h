// The process environment, read through a lookup so tests can supply their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pluvo {

// Gives the value of a variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> LookupEnv(std::string_view name);
// The value, or the empty text when unset.
std::string Getenv(std::string_view name);
// A lookup over the real environment.
EnvLookup ProcessEnv();

}  // namespace pluvo
