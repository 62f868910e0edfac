#include "packages/base/env.h"

#include <cstdlib>

namespace pluvo {

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

EnvLookup ProcessEnv() { return [](std::string_view name) { return LookupEnv(name); }; }

}  // namespace pluvo
