#include "services/server/internal/app/generation/plugins/plugin_env.h"

#include <optional>
#include <string>
#include <utility>

#include "packages/base/strings.h"

namespace pluvo::app::generation::plugins {
namespace {

// Exact names of secrets the server reads that carry no prefix of its own.
constexpr std::string_view kServerSecrets[] = {
    "PGPASSWORD",        "PGPASSFILE", "DATABASE_URL", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
};

// Parts of a name that mark a database, storage or access secret.
constexpr std::string_view kSecretMarkers[] = {
    "PASSWORD", "SECRET", "ACCESS_KEY", "POSTGRES_DSN", "DATABASE_URL", "_DSN",
};

}  // namespace

bool ServerPrivateVariable(std::string_view name) {
  if (strings::HasPrefix(name, "QUORVEL_") || strings::HasPrefix(name, "VESK_")) return true;
  for (std::string_view secret : kServerSecrets) {
    if (name == secret) return true;
  }
  for (std::string_view marker : kSecretMarkers) {
    if (name.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

EnvLookup PluginHostEnv(EnvLookup host) {
  if (!host) host = ProcessEnv();
  return [host = std::move(host)](std::string_view name) -> std::optional<std::string> {
    if (ServerPrivateVariable(name)) return std::nullopt;
    return host(name);
  };
}

}  // namespace pluvo::app::generation::plugins
