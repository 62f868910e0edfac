// Preparing the PostgreSQL client tools (pg_dump, pg_restore) for the configured database.
// The connection string goes on the command line without its password; the password the
// string resolves to (or PGPASSWORD) reaches the tool only through PGPASSWORD in an
// allow-listed environment, which otherwise carries the executable search path, home,
// locale, temporary directory and the PostgreSQL client variables, never the server's
// own secrets.
//
//   PLUVO_ASSIGN_OR_RETURN(repository::PostgresToolCommand cmd,
//                          repository::PostgresTool(cfg, "pg_dump", {"--format=custom"}));
//   PLUVO_TRY(repository::RunPostgresTool(ctx, cmd, /*stdin_fd=*/-1, out.get()));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/env.h"
#include "packages/base/result.h"
#include "services/server/internal/config/database_config.h"

namespace pluvo::repository {

struct PostgresToolCommand {
  std::string tool;               // "pg_dump", "pg_restore"
  std::string path;               // where it was found
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=value"
};

// The tool with "--no-password", "--dbname=" and the cleaned connection string, then args.
// Fails with "invalid PostgreSQL connection configuration", "encrypted client-key passwords
// require an operator-managed PostgreSQL backup" or "%s is required for PostgreSQL backup
// and restore" (the tool's name).
[[nodiscard]] Result<PostgresToolCommand> PostgresTool(const config::DatabaseConfig& cfg,
                                                       std::string_view tool,
                                                       std::vector<std::string> args);

// The tool found like PostgresTool finds it, with only the given arguments and the
// allow-listed environment without any password: for work that needs no database.
[[nodiscard]] Result<PostgresToolCommand> PostgresToolWithoutDatabase(
    std::string_view tool, std::vector<std::string> args);

// Runs the command; a non-zero exit status fails with "%s exited with status %d" (never the
// tool's output). Ends with the context's error when the context ends first.
[[nodiscard]] Error RunPostgresTool(const Context& ctx, const PostgresToolCommand& cmd,
                                    int stdin_fd, int stdout_fd);

namespace internal {

// The connection string without its password: for a URL the user name alone stays in the
// user information and the "password" query parameter goes (the query is written back
// with its keys sorted); for key=value text each password pair goes with the blank before
// it. A "sslpassword" is refused.
Result<std::string> StripPostgresPassword(std::string_view dsn);

// The executable: the first match on search_path (a PATH value), else in the newest
// "<root>/<version>/bin" (Debian's /usr/lib/postgresql layout), else nothing.
std::optional<std::string> FindPostgresTool(std::string_view name, std::string_view search_path,
                                            std::string_view versions_root);

// The environment a tool gets: the allow-listed entries of env (PGPASSWORD excluded) and
// "PGPASSWORD=" followed by password.
std::vector<std::string> PostgresToolEnv(const std::vector<std::string>& env,
                                         std::string_view password);

}  // namespace internal

}  // namespace pluvo::repository
