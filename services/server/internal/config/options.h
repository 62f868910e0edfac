// Small option readers shared by the commands: yes/no environment values, the server
// port, decimal integers and the configuration file path.
//
//   if (config::TruthyEnvValue(lookup("QUORVEL_SIDECAR_MODE").value_or(""))) { ... }
//   PLUVO_ASSIGN_OR_RETURN(int port, config::ParseServerPort(" 8080 "));   // 8080
//   PLUVO_ASSIGN_OR_RETURN(std::string path, config::CleanConfigPath("server.yaml"));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/env.h"
#include "packages/base/result.h"

namespace pluvo::config {

// True when the value, trimmed and lower-cased, is exactly "1", "on", "yes" or "true".
bool TruthyEnvValue(std::string_view value);

// TruthyEnvValue of QUORVEL_EXIT_ON_STDIN_CLOSE.
bool ExitOnStdinCloseEnabled(const EnvLookup& lookup);

// A decimal integer with an optional sign, nothing else (no blanks): the ordinary integer
// reader. Fails with `parsing "x": invalid syntax` or `... value out of range`.
[[nodiscard]] Result<int64_t> ParseDecimalInt(std::string_view text);

// The trimmed text as a port in 0..65535 (0 lets the system choose). A parse failure is
// returned unchanged; other values fail with "port must be between 0 and 65535".
[[nodiscard]] Result<int> ParseServerPort(std::string_view text);

// The trimmed value made absolute against the current directory and cleaned; blank means
// no configuration file and gives "". The file itself is not opened.
[[nodiscard]] Result<std::string> CleanConfigPath(std::string_view value);

}  // namespace pluvo::config
