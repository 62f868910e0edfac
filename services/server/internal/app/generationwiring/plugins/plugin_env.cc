/*
 * Filters an environment lookup: private names are answered as unset without asking the wrapped
 * lookup.
 */
#include "services/server/internal/app/generationwiring/plugins/plugin_env.h"

#include <optional>
#include <string>
#include <utility>

namespace pluvo::app::generationwiring::plugins {

bool ServerPrivateVariable(std::string_view name) {
  return ::pluvo::ServerPrivateVariable(name);
}

EnvLookup PluginHostEnv(EnvLookup host) {
  // An empty lookup cannot be called, so the process environment takes its place.
  if (!host) host = ProcessEnv();
  return [host = std::move(host)](std::string_view name) -> std::optional<std::string> {
    if (ServerPrivateVariable(name)) return std::nullopt;
    return host(name);
  };
}

}  // namespace pluvo::app::generationwiring::plugins
