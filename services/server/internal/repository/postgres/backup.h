// Backup and restore of the PostgreSQL database with the standard client tools: a dump
// is a custom-format archive of the application schema alone (no owners, no privileges)
// written to a new 0600 file, and a restore goes only into a separate, empty database and
// is validated as a known schema version afterwards. No password reaches a command line,
// and no failure text carries the connection string or a tool's output.
//
//   PLUVO_TRY(repository::BackupPostgres(ctx, cfg, "/backups/pluvo-2024-05-01.dump"));
//   PLUVO_TRY(repository::RestorePostgres(ctx, empty_db_cfg, "/backups/pluvo-2024-05-01.dump"));
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "services/server/internal/config/database_config.h"

namespace pluvo::repository {

// Refuses an unrecognised schema (it inspects the database first), an existing
// destination, and leaves no file behind when anything fails.
[[nodiscard]] Error BackupPostgres(const Context& ctx, const config::DatabaseConfig& cfg,
                                   std::string_view destination);

// Refuses a database that already has the application schema or any data of its own; the
// archive is never changed. A restored schema that fails validation stays for diagnosis.
[[nodiscard]] Error RestorePostgres(const Context& ctx, const config::DatabaseConfig& cfg,
                                    std::string_view archive);

}  // namespace pluvo::repository
