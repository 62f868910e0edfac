// An environment lookup over a fixed map, for tests of code that reads variables: unset
// names answer nothing, set ones their value exactly as given.
//
//   EnvLookup env = testsupport::MapLookup({{"HOME", "/home/u"}, {"NO_COLOR", ""}});
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/env.h"

namespace pluvo::testsupport {

inline EnvLookup MapLookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace pluvo::testsupport
