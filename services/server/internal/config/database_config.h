// The database settings: the engine (SQLite for the desktop, PostgreSQL for the web
// target), the PostgreSQL connection string and its pool limits. Every opener,
// inspector and backup runs NormalizeDatabaseConfig first.
//
//   config::DatabaseConfig db{.driver = " PostgreS ", .dsn = dsn};
//   PLUVO_ASSIGN_OR_RETURN(db, config::NormalizeDatabaseConfig(db));
//   // db.driver == "postgres", pool 16 open / 4 idle / 300 s
//
// The DSN may carry a password: nothing here puts it into a message, and code that
// reports a configuration must leave it out.
#pragma once

#include <cstdint>
#include <string>

#include "packages/base/result.h"

namespace pluvo::config {

inline constexpr char kDriverSQLite[] = "sqlite";
inline constexpr char kDriverPostgres[] = "postgres";

// What one database holds.
inline constexpr char kDatabaseRoleWorkspace[] = "workspace";
inline constexpr char kDatabaseRoleSettings[] = "settings";
inline constexpr char kDatabaseRoleCombined[] = "combined";  // both in one database

inline constexpr int64_t kDefaultPostgresMaxOpenConns = 16;
inline constexpr int64_t kDefaultPostgresMaxIdleConns = 4;
inline constexpr int64_t kDefaultPostgresConnMaxLifetimeSeconds = 300;
// The largest whole number of seconds whose nanosecond count fits a signed 64-bit integer.
inline constexpr int64_t kMaxConnLifetimeSeconds = 9223372036;

struct DatabaseConfig {
  std::string driver;  // "sqlite" or "postgres", any case and blanks around
  std::string dsn;     // never read from the file; may hold a password
  int64_t max_open_conns = 0;
  int64_t max_idle_conns = 0;
  int64_t conn_max_lifetime_seconds = 0;
};

// Lower-cases the driver ("sqlite" when empty), checks the pool limits and the DSN, and
// fills the PostgreSQL pool defaults. Pure; the failures are plain messages without the
// DSN.
[[nodiscard]] Result<DatabaseConfig> NormalizeDatabaseConfig(DatabaseConfig config);

}  // namespace pluvo::config
