/*
 * Turns raw database settings into a normalized configuration, or into the first error found. The
 * driver is settled first because the DSN and pool rules differ by driver. SQLite then returns
 * early, while PostgreSQL goes on to its DSN check and pool defaults.
 */
#include "services/server/internal/config/database_config.h"

#include "packages/base/strings.h"

namespace pluvo::config {

Result<DatabaseConfig> NormalizeDatabaseConfig(DatabaseConfig config) {
  config.driver = strings::ToLower(strings::TrimSpace(config.driver));
  if (config.driver.empty()) config.driver = kDriverSQLite;
  if (config.driver != kDriverSQLite && config.driver != kDriverPostgres) {
    return Error("database driver must be sqlite or postgres", ErrorKind::kInvalidInput);
  }
  // These limits bind SQLite too, although its pool values are otherwise passed through unchanged.
  if (config.max_open_conns < 0 || config.max_idle_conns < 0 ||
      config.conn_max_lifetime_seconds < 0) {
    return Error("database pool limits must be nonnegative", ErrorKind::kInvalidInput);
  }
  if (config.conn_max_lifetime_seconds > kMaxConnLifetimeSeconds) {
    return Error("database connection lifetime is too large", ErrorKind::kInvalidInput);
  }
  if (config.driver == kDriverSQLite) {
    // Tested untrimmed: a DSN of blanks still says someone meant PostgreSQL.
    if (!config.dsn.empty()) {
      return Error("PostgreSQL DSN requires database driver postgres", ErrorKind::kInvalidInput);
    }
    return config;
  }
  if (strings::TrimSpace(config.dsn).empty()) {
    return Error("QUORVEL_POSTGRES_DSN is required for postgres", ErrorKind::kInvalidInput);
  }
  if (config.max_open_conns == 0) config.max_open_conns = kDefaultPostgresMaxOpenConns;
  if (config.max_idle_conns == 0) config.max_idle_conns = kDefaultPostgresMaxIdleConns;
  if (config.conn_max_lifetime_seconds == 0) {
    config.conn_max_lifetime_seconds = kDefaultPostgresConnMaxLifetimeSeconds;
  }
  // Compared only after the defaults are in, since a default can cause the clash: open 2 with idle
  // unset becomes 2 against 4 and is refused.
  if (config.max_open_conns < config.max_idle_conns) {
    return Error("database idle connections exceed open connection limit",
                 ErrorKind::kInvalidInput);
  }
  return config;
}

}  // namespace pluvo::config
