// Readers that take settings from the environment: the database and asset storage
// variables (applied over the configured records, then normalised), and the internal API
// and document MCP values of the stdio MCP commands (the environment wins over the file).
//
//   PLUVO_ASSIGN_OR_RETURN(cfg.database, config::DatabaseFromEnvironment(cfg.database, env));
//   config::InternalAPIConfig api =
//       config::InternalAPIFromConfigLookup(cfg.internal_api.url, cfg.internal_api.token, env);
#pragma once

#include <string_view>

#include "packages/base/env.h"
#include "packages/base/result.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/config/server_config.h"
#include "services/server/internal/config/asset_storage.h"

namespace pluvo::config {

// Each database variable that is set, even to "", replaces its field untrimmed; a set
// integer variable that does not parse fails with "%s must be a nonnegative integer".
// The result is normalised.
[[nodiscard]] Result<DatabaseConfig> DatabaseFromEnvironment(DatabaseConfig database,
                                                             const EnvLookup& lookup);

// Each asset variable that is set, even to "", replaces its field unchanged; the result
// is normalised for the target.
[[nodiscard]] Result<config::assetstorage::Config> AssetsFromEnvironment(
    config::assetstorage::Config assets, bool web_mode, const EnvLookup& lookup);

// The trimmed VESK_INTERNAL_API_URL and VESK_INTERNAL_API_TOKEN; an empty lookup answers
// nothing.
InternalAPIConfig InternalAPIFromLookup(const EnvLookup& lookup);

// For the URL and the token separately: the environment value when not blank, else the
// trimmed configured one.
InternalAPIConfig InternalAPIFromConfigLookup(std::string_view url, std::string_view token,
                                              const EnvLookup& lookup);

// The eight document MCP values: each from the environment when not blank, else the
// trimmed configured one.
DocumentMCPConfig DocumentMCPFromConfigLookup(const DocumentMCPConfig& configured,
                                              const EnvLookup& lookup);

}  // namespace pluvo::config
