// IDGenerator: where the agent coordinator and its run publishers get new identifiers
// ("run-...", "event-..."), so tests can give them predictable ones.
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::agent {

class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  // A new id made from prefix. Must accept concurrent calls.
  virtual Result<std::string> NewID(std::string_view prefix) = 0;
};

}  // namespace pluvo::agent
