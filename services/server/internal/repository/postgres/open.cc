#include "services/server/internal/repository/postgres/open.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "packages/base/format.h"
#include "packages/sqldb/errors.h"

namespace pluvo::repository {

namespace {

constexpr auto kPingTimeout = std::chrono::seconds(5);
constexpr char kConnectTimeoutSeconds[] = "5";

// Given as "-c" options after the connection string's own, so these win.
constexpr const char* kSessionSettings[] = {
    "-c search_path=quorvel_pluvo,pg_catalog",
    "-c timezone=UTC",
    "-c standard_conforming_strings=on",
    "-c default_transaction_isolation=serializable",
};

int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, INT_MAX)); }

// What a failed first contact says to whoever runs the server. Class 28 is a refused
// login (wrong password, unknown role, no matching access rule), 3D000 a database the
// server does not have; anything else may pass by itself.
Error OpenFailure(const Error& ping) {
  const sqldb::DriverError* driver = sqldb::FindDriverError(ping);
  const std::string state = driver != nullptr ? driver->sqlstate : std::string();
  if (state.rfind("28", 0) == 0) {
    return WrapWithMessage(
        Sprintf("PostgreSQL at %s refused the login of role %q; check PGPASSWORD and the user "
                "in QUORVEL_POSTGRES_DSN",
                driver->server, driver->user),
        {kErrPostgresRefused});
  }
  if (state == "3D000") {
    return WrapWithMessage(
        Sprintf("PostgreSQL at %s has no database %q; check QUORVEL_POSTGRES_DSN", driver->server,
                driver->database),
        {kErrPostgresRefused});
  }
  return kErrPostgresUnreachable;
}

}  // namespace

namespace internal {

Result<sqldb::PostgresConnParams> PostgresSessionParams(std::string_view dsn) {
  Result<sqldb::PostgresConnParams> parsed = sqldb::ParsePostgresConnString(dsn);
  if (!parsed.ok()) {
    return Error("invalid PostgreSQL connection configuration", ErrorKind::kInvalidInput);
  }
  sqldb::PostgresConnParams params = std::move(*parsed);
  std::string options = params.Get("options").value_or("");
  for (const char* setting : kSessionSettings) {
    if (!options.empty()) options += " ";
    options += setting;
  }
  params.Set("options", std::move(options));
  params.Set("connect_timeout", kConnectTimeoutSeconds);
  return params;
}

Error ConvertPostgresArg(sqldb::Value& arg) {
  if (arg.type() == sqldb::Value::Type::kBool) arg = sqldb::Value::Int(arg.bool_value() ? 1 : 0);
  // The server would round sub-microsecond digits, storing a time later than the one given;
  // cutting them here keeps every stored time at or before the instant written.
  if (arg.type() == sqldb::Value::Type::kTime) {
    arg = sqldb::Value::FromTime(arg.time().Truncate(std::chrono::microseconds(1)));
  }
  return Error();
}

Time PostgresNow() { return Time::Now().Truncate(std::chrono::microseconds(1)); }

}  // namespace internal

Result<std::shared_ptr<sqldb::DB>> OpenPostgres(const Context& ctx,
                                                const config::DatabaseConfig& cfg) {
  PLUVO_ASSIGN_OR_RETURN(config::DatabaseConfig normalized, config::NormalizeDatabaseConfig(cfg));
  if (normalized.driver != config::kDriverPostgres) {
    return Error("PostgreSQL connection requires driver postgres", ErrorKind::kInvalidInput);
  }
  PLUVO_ASSIGN_OR_RETURN(sqldb::PostgresConnParams params,
                         internal::PostgresSessionParams(normalized.dsn));
  Result<std::unique_ptr<sqldb::Driver>> driver = sqldb::NewPostgresDriver(std::move(params));
  if (!driver.ok()) {
    return Error("invalid PostgreSQL connection configuration", ErrorKind::kInvalidInput);
  }
  sqldb::Options options;
  options.max_open = ClampInt(normalized.max_open_conns);
  options.max_idle = ClampInt(normalized.max_idle_conns);
  options.max_lifetime = std::chrono::seconds(normalized.conn_max_lifetime_seconds);
  options.convert_arg = internal::ConvertPostgresArg;
  options.clock = internal::PostgresNow;
  std::shared_ptr<sqldb::DB> db = sqldb::DB::Open(std::move(*driver), std::move(options));

  auto [ping_ctx, cancel] = WithTimeout(ctx, kPingTimeout);
  Error ping = db->Ping(ping_ctx);
  cancel();
  if (ping) {
    db->Close().Ignore();
    if (ctx.Done()) return ctx.Err();
    // The driver's text may name the server's reply or the connection details.
    return OpenFailure(ping);
  }
  return db;
}

}  // namespace pluvo::repository
