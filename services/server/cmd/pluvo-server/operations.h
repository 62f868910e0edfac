// The administrative side of serve: the PostgreSQL modifier flags that adjust the
// database record, and the operation flags that inspect, initialise, back up or restore a
// database or describe the storage paths, print one JSON line and end without serving.
//
//   PLUVO_TRY(ApplyPostgresFlags(options, &cfg.database));
//   PLUVO_ASSIGN_OR_RETURN(bool handled, RunDatabaseOperation(options, cfg, env));
//   if (handled) return Error();   // the operation printed its document
#pragma once

#include "packages/base/result.h"
#include "services/server/cmd/pluvo-server/commands.h"
#include "services/server/cmd/pluvo-server/flags.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/config/server_config.h"

namespace pluvo::cmd {

// postgres-endpoint (a PostgreSQL URL without a password) then postgres-database (a
// lowercase database name on the configured PostgreSQL server); absent flags change
// nothing.
[[nodiscard]] Error ApplyPostgresFlags(const ServeOptions& options,
                                       config::DatabaseConfig* database);

// Runs the one operation flag given, printing its document on env.out; answers false when
// none is given. More than one fails with "database and storage operation flags are
// mutually exclusive".
[[nodiscard]] Result<bool> RunDatabaseOperation(const ServeOptions& options,
                                                const config::ServerConfig& cfg,
                                                const CommandEnv& env);

}  // namespace pluvo::cmd
