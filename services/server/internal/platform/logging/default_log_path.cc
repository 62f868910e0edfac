/*
 * Picks the default log file from environment variables, trying the configuration directory, then
 * the home directory, then a relative path.
 */
#include "services/server/internal/platform/logging/default_log_path.h"

#include <optional>

namespace pluvo::platform::logging {

namespace {

// An unset variable, an empty one and a missing lookup function all count as absent.
std::optional<std::string> Lookup(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  std::optional<std::string> v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The XDG configuration directory; a relative $XDG_CONFIG_HOME is not usable.
std::optional<std::string> UserConfigDir(const EnvLookup& env) {
  if (std::optional<std::string> xdg = Lookup(env, "XDG_CONFIG_HOME")) {
    // This gives up on the configuration directory altogether: ~/.config is not tried, and
    // DefaultLogPath goes on to its own home directory case.
    if ((*xdg)[0] != '/') return std::nullopt;
    return xdg;
  }
  if (std::optional<std::string> home = Lookup(env, "HOME")) return *home + "/.config";
  return std::nullopt;
}

}  // namespace

std::string DefaultLogPath(const EnvLookup& env) {
  if (std::optional<std::string> dir = UserConfigDir(env)) {
    return *dir + "/quorvel-pluvo/logs/server.log";
  }
  if (std::optional<std::string> home = Lookup(env, "HOME")) {
    return *home + "/.quorvel-pluvo/logs/server.log";
  }
  return ".quorvel-pluvo/logs/server.log";
}

}  // namespace pluvo::platform::logging
