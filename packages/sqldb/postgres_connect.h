// Opening one libpq connection the way the PostgreSQL driver does, for the few parts of the
// data layer that need a connection of their own outside the pool (a listener).
#pragma once

#include <libpq-fe.h>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/postgres_driver.h"

namespace pluvo::sqldb::internal {

// Polls the connection up within the context and the time-out (none when zero); the caller
// owns the connection and finishes it. Errors never quote the parameters.
[[nodiscard]] Result<PGconn*> ConnectPostgres(const Context& ctx, const PostgresConnParams& params,
                                              Clock::duration timeout);

}  // namespace pluvo::sqldb::internal
