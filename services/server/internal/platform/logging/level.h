// The minimum level of the process logger, from level names and QUORVEL_LOG_LEVEL.
//
//   int level = ConfiguredLogLevel({cfg.log_level});   // the configured name wins
//   std::optional<int> l = ParseLogLevel(" Warning ");  // log::kWarn
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/env.h"

namespace pluvo::platform::logging {

// "debug", "info", "warn"/"warning" and "error", blanks trimmed, case ignored.
std::optional<int> ParseLogLevel(std::string_view name);

// The level of the first name that parses, the value of QUORVEL_LOG_LEVEL tried last;
// info when none parses.
int ConfiguredLogLevel(const std::vector<std::string>& names, const EnvLookup& env = ProcessEnv());

}  // namespace pluvo::platform::logging
