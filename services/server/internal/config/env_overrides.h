// The environment laid over a loaded configuration, and the defaults of sidecar mode
// (the desktop shell's way of starting the server) and of packaged tools.
//
//   PLUVO_ASSIGN_OR_RETURN(config::ServerConfig cfg, config::Load(path, env));
//   PLUVO_TRY(config::ApplyEnvOverrides(&cfg, env));
//   config::ApplySidecarDefaults(&cfg, env);            // sidecar: host 127.0.0.1
//   PLUVO_ASSIGN_OR_RETURN(std::string token, config::ConfiguredSidecarToken(env));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packages/base/env.h"
#include "packages/base/result.h"
#include "services/server/internal/config/server_config.h"

namespace pluvo::config {

// A sidecar token shorter than this (after trimming) is refused.
inline constexpr size_t kMinSidecarTokenBytes = 32;

// Applies the override variables in their fixed order; the first failure stops it.
// Does nothing without a configuration.
[[nodiscard]] Error ApplyEnvOverrides(ServerConfig* cfg, const EnvLookup& lookup);

// Whether QUORVEL_SIDECAR_MODE is truthy (read afresh on every call).
bool SidecarModeEnabled(const EnvLookup& lookup);

// In sidecar mode the server listens on loopback only, whatever was configured.
void ApplySidecarDefaults(ServerConfig* cfg, const EnvLookup& lookup);

// Outside sidecar mode: "" (no token required, even when one is set). In sidecar mode:
// the trimmed QUORVEL_SIDECAR_TOKEN, which must hold at least 32 bytes.
[[nodiscard]] Result<std::string> ConfiguredSidecarToken(const EnvLookup& lookup);

// The "tools" directory beside the executable's directory (<exe dir>/../tools, cleaned)
// when it exists as a directory; nothing when it does not or the path is unknown ("").
std::optional<std::string> PackagedToolsDir(std::string_view executable_path);

// Where there is a packaged tools directory: a blank ffmpeg bin_dir becomes it, and so does a
// blank agent bin_dir when the directory holds the pi bundle's manifest (pi/agent.json).
void ApplyPackagedToolDefaults(ServerConfig* cfg, std::string_view executable_path);

// The running executable's path, or "" when it cannot be learned.
std::string ExecutablePath();

}  // namespace pluvo::config
