// Load: the server configuration from the compiled defaults, an optional YAML file and
// the database environment, validated and normalised. Read once at start; nothing
// watches the file and nothing is ever written back to it.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string path, config::CleanConfigPath(flag_value));
//   PLUVO_ASSIGN_OR_RETURN(config::ServerConfig cfg, config::Load(path, pluvo::ProcessEnv()));
#pragma once

#include <cstdint>
#include <string_view>

#include "packages/base/env.h"
#include "packages/base/result.h"
#include "services/server/internal/config/server_config.h"

namespace pluvo::config {

// The largest MiB count whose byte count fits a signed 64-bit integer.
inline constexpr int64_t kMaxMiBLimit = 8796093022207;
// The largest day count whose nanosecond count fits a signed 64-bit integer.
inline constexpr int64_t kMaxLogRetentionDays = 106751;
// Configuration files are small; anything larger is refused before parsing.
inline constexpr size_t kMaxConfigFileBytes = 4 * 1024 * 1024;

// An empty path means no file: only the database environment is applied. The YAML is
// typed strictly ("9000" in quotes is no integer); top-level keys that name no field go
// to plugin_settings, unknown keys inside a named record are ignored.
[[nodiscard]] Result<ServerConfig> Load(std::string_view path, const EnvLookup& lookup);

}  // namespace pluvo::config
