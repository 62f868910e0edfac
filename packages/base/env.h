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

// True for the server's own variables ("QUORVEL_…", "VESK_…") and for variables that hold
// database, storage or token secrets of the server: what no third-party child may read.
bool ServerPrivateVariable(std::string_view name);

}  // namespace pluvo
