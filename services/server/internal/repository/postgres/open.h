// Opening the PostgreSQL database of the web target. Every connection of the pool works
// in the application schema, in UTC and at serializable isolation, whatever the
// connection string says; booleans are bound as the integers 1 and 0 that the schema's
// flag columns hold, and the handle's clock gives whole microseconds, like the schema's
// timestamps. No failure text carries the connection string, its password or the
// server's reply.
//
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, repository::OpenPostgres(ctx, cfg));
//   // the caller owns the pool: db->Close() when done
#pragma once

#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/postgres_driver.h"
#include "services/server/internal/config/database_config.h"

namespace pluvo::repository {

// The application schema, and the search path every session uses.
inline constexpr char kPostgresSchema[] = "quorvel_pluvo";
inline constexpr char kPostgresSearchPath[] = "quorvel_pluvo,pg_catalog";

// Why OpenPostgres could not use the server: it is out of reach (or not accepting
// connections yet), which may pass; or it refused the login or the database, which only
// a change of the settings mends.
inline const Error kErrPostgresUnreachable =
    Sentinel("cannot connect to PostgreSQL; check connection settings and server availability",
             ErrorKind::kUnavailable);
inline const Error kErrPostgresRefused =
    Sentinel("PostgreSQL refused the connection", ErrorKind::kDenied);

// Normalises cfg (its failure is returned unchanged), requires the driver "postgres",
// opens the pool with the configured limits and checks within 5 seconds that the server
// answers. A server that cannot be reached gives kErrPostgresUnreachable itself; one that
// refuses the password or the database an error wrapping kErrPostgresRefused, naming the
// role, the server and the database (never the password or the server's own text).
[[nodiscard]] Result<std::shared_ptr<sqldb::DB>> OpenPostgres(const Context& ctx,
                                                              const config::DatabaseConfig& cfg);

namespace internal {
// The driver parameters of a connection string: its own keywords, the four session
// settings after any "options" it gives (the later ones win) and a 5-second connect
// time-out. Fails with "invalid PostgreSQL connection configuration".
Result<sqldb::PostgresConnParams> PostgresSessionParams(std::string_view dsn);
// Binds booleans as 1 or 0 and times truncated to whole microseconds; leaves every other
// argument alone.
Error ConvertPostgresArg(sqldb::Value& arg);
// The current time truncated to whole microseconds.
Time PostgresNow();
}  // namespace internal

}  // namespace pluvo::repository
