/*
 * Maps level names to the base logger's numeric levels and picks the one the process runs at.
 */
#include "services/server/internal/platform/logging/level.h"

#include "packages/base/log.h"
#include "packages/base/strings.h"

namespace pluvo::platform::logging {

std::optional<int> ParseLogLevel(std::string_view name) {
  std::string n = strings::ToLowerASCII(strings::TrimSpace(name));
  if (n == "debug") return log::kDebug;
  if (n == "info") return log::kInfo;
  if (n == "warn" || n == "warning") return log::kWarn;
  if (n == "error") return log::kError;
  return std::nullopt;
}

int ConfiguredLogLevel(const std::vector<std::string>& names, const EnvLookup& env) {
  for (const std::string& name : names) {
    // An unknown or blank name is skipped without an error, so {"nonsense", "error"} gives
    // log::kError.
    if (std::optional<int> level = ParseLogLevel(name)) return *level;
  }
  // An empty lookup function must not be called; it counts as an unset variable.
  std::optional<std::string> from_env = env ? env("QUORVEL_LOG_LEVEL") : std::nullopt;
  if (from_env) {
    if (std::optional<int> level = ParseLogLevel(*from_env)) return *level;
  }
  return log::kInfo;
}

}  // namespace pluvo::platform::logging
