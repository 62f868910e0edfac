#include "packages/base/env.h"

#include <cstdlib>

#include "packages/base/server_env.h"

namespace pluvo {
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

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

EnvLookup ProcessEnv() { return [](std::string_view name) { return LookupEnv(name); }; }

bool ServerOwnVariable(std::string_view name) {
  if (name.starts_with("QUORVEL_") || name.starts_with("VESK_")) return true;
  for (std::string_view secret : kServerSecrets) {
    if (name == secret) return true;
  }
  return false;
}

bool ServerPrivateVariable(std::string_view name) {
  if (ServerOwnVariable(name)) return true;
  for (std::string_view marker : kSecretMarkers) {
    if (name.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace pluvo
