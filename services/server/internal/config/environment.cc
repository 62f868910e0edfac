/*
 * Merges environment variables into configuration records under two different rules. Database and
 * asset variables replace a field whenever they are set, even to an empty string, and the merged
 * record then goes through its normaliser, which fills defaults and rejects bad combinations.
 * Internal API and document MCP values replace the configured one only when they are not blank,
 * and those functions cannot report an error. All reads go through the caller's lookup function,
 * so no state is kept between calls.
 */
#include "services/server/internal/config/environment.h"

#include <optional>
#include <string>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/config/env_vars.h"
#include "services/server/internal/config/options.h"
#include "services/server/internal/config/document_mcp_env.h"

namespace pluvo::config {
namespace {

// A lookup that holds no function is answered as if the variable were unset, so callers need not
// test for one.
std::optional<std::string> Lookup(const EnvLookup& lookup, std::string_view name) {
  if (!lookup) return std::nullopt;
  return lookup(name);
}

// An unset variable leaves the field alone, and so does one that fails to parse. The parser
// accepts a sign: "+32" gives 32, and "-1" also passes here and is refused later by
// NormalizeDatabaseConfig. The error names the variable but not its value.
Error ReadCount(const EnvLookup& lookup, const char* name, int64_t* field) {
  std::optional<std::string> value = Lookup(lookup, name);
  if (!value) return {};
  auto parsed = ParseDecimalInt(*value);
  if (!parsed.ok()) return Errorf("%s must be a nonnegative integer", name);
  *field = *parsed;
  return {};
}

// The test is for presence, not for content, so a variable set to "" clears the field.
void ReplaceIfSet(const EnvLookup& lookup, const char* name, std::string* field) {
  if (std::optional<std::string> value = Lookup(lookup, name)) *field = std::move(*value);
}

// Both arguments are trimmed, and the result is an owned copy: " a " with "b" gives "a", "  " with
// " b " gives "b", and two blanks give "".
std::string FirstNonBlank(std::string_view preferred, std::string_view fallback) {
  std::string_view trimmed = strings::TrimSpace(preferred);
  if (!trimmed.empty()) return std::string(trimmed);
  return strings::TrimSpaceCopy(fallback);
}

}  // namespace

// Works on its own copy of the record, so a failure leaves the caller's values as they were. The
// first malformed count ends the call, ahead of any complaint about the driver or DSN.
Result<DatabaseConfig> DatabaseFromEnvironment(DatabaseConfig database, const EnvLookup& lookup) {
  ReplaceIfSet(lookup, kEnvDBDriver, &database.driver);
  ReplaceIfSet(lookup, kEnvPostgresDSN, &database.dsn);
  PLUVO_TRY(ReadCount(lookup, kEnvDBMaxOpenConns, &database.max_open_conns));
  PLUVO_TRY(ReadCount(lookup, kEnvDBMaxIdleConns, &database.max_idle_conns));
  PLUVO_TRY(ReadCount(lookup, kEnvDBConnMaxLifetimeSeconds, &database.conn_max_lifetime_seconds));
  // Normalising has to come last, since it judges the merged record: a driver cleared by the
  // environment becomes sqlite here.
  return NormalizeDatabaseConfig(std::move(database));
}

Result<config::assetstorage::Config> AssetsFromEnvironment(config::assetstorage::Config assets,
                                                            bool web_mode,
                                                            const EnvLookup& lookup) {
  ReplaceIfSet(lookup, kEnvAssetStorage, &assets.backend);
  ReplaceIfSet(lookup, kEnvMediaProcessor, &assets.processor);
  ReplaceIfSet(lookup, kEnvAssetEndpoint, &assets.endpoint);
  ReplaceIfSet(lookup, kEnvAssetRegion, &assets.region);
  ReplaceIfSet(lookup, kEnvAssetBucket, &assets.bucket);
  ReplaceIfSet(lookup, kEnvAssetPrefix, &assets.prefix);
  ReplaceIfSet(lookup, kEnvAssetAccessKeyID, &assets.access_key_id);
  ReplaceIfSet(lookup, kEnvAssetSecretAccessKey, &assets.secret_access_key);
  // The one step here that can fail. It needs the target because defaults depend on it: an empty
  // backend becomes local for a local target and oss for web.
  return config::assetstorage::Normalize(std::move(assets), web_mode);
}

InternalAPIConfig InternalAPIFromLookup(const EnvLookup& lookup) {
  return InternalAPIConfig{
      .url = strings::TrimSpaceCopy(Lookup(lookup, kEnvInternalAPIURL).value_or("")),
      .token = strings::TrimSpaceCopy(Lookup(lookup, kEnvInternalAPIToken).value_or("")),
  };
}

InternalAPIConfig InternalAPIFromConfigLookup(std::string_view url, std::string_view token,
                                              const EnvLookup& lookup) {
  // URL and token fall back separately, so the result may pair an address from the environment
  // with a token from the file.
  InternalAPIConfig env = InternalAPIFromLookup(lookup);
  return InternalAPIConfig{.url = FirstNonBlank(env.url, url),
                           .token = FirstNonBlank(env.token, token)};
}

DocumentMCPConfig DocumentMCPFromConfigLookup(const DocumentMCPConfig& configured,
                                              const EnvLookup& lookup) {
  config::documentmcp::DocumentEnvConfig env =
      config::documentmcp::DocumentConfigFromEnvVars(lookup);
  return DocumentMCPConfig{
      .session_id = FirstNonBlank(env.session_id, configured.session_id),
      .run_id = FirstNonBlank(env.run_id, configured.run_id),
      .bridge_url = FirstNonBlank(env.bridge_url, configured.bridge_url),
      .bridge_token = FirstNonBlank(env.bridge_token, configured.bridge_token),
      .role_persona = FirstNonBlank(env.role_persona, configured.role_persona),
      .agent_tag = FirstNonBlank(env.agent_tag, configured.agent_tag),
      .active_document_id = FirstNonBlank(env.active_document_id, configured.active_document_id),
      .selection_text = FirstNonBlank(env.selection_text, configured.selection_text),
  };
}

}  // namespace pluvo::config
