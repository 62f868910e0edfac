#include "services/server/internal/repository/postgres/backup.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/postgres/schema.h"
#include "services/server/internal/repository/postgres/tool.h"

namespace pluvo::repository {

namespace {

constexpr char kSchemaExistsSQL[] =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = 'quorvel_pluvo')";

// Schemas of the database's own, "public" only when it holds something.
constexpr char kOwnSchemasSQL[] =
    "SELECT COUNT(*) FROM pg_catalog.pg_namespace n "
    "WHERE n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg_%' "
    "AND (n.nspname <> 'public' "
    "OR EXISTS (SELECT 1 FROM pg_catalog.pg_class c WHERE c.relnamespace = n.oid) "
    "OR EXISTS (SELECT 1 FROM pg_catalog.pg_proc p WHERE p.pronamespace = n.oid))";

// A fixed message whose cause stays reachable by identity but out of the text.
Error Opaque(std::string message, const Error& cause) {
  return WrapWithMessage(std::move(message), {cause});
}

Result<config::DatabaseConfig> RequirePostgres(const config::DatabaseConfig& cfg,
                                               const char* message) {
  PLUVO_ASSIGN_OR_RETURN(config::DatabaseConfig normalized, config::NormalizeDatabaseConfig(cfg));
  if (normalized.driver != config::kDriverPostgres) {
    return Error(message, ErrorKind::kInvalidInput);
  }
  return normalized;
}

}  // namespace

Error BackupPostgres(const Context& ctx, const config::DatabaseConfig& cfg,
                     std::string_view destination) {
  PLUVO_ASSIGN_OR_RETURN(config::DatabaseConfig normalized,
                         RequirePostgres(cfg, "PostgreSQL backup requires driver postgres"));
  // An unrecognised schema is never dumped.
  PostgresInspection inspection;
  PLUVO_TRY(InspectPostgres(ctx, normalized, &inspection));
  PLUVO_ASSIGN_OR_RETURN(PostgresToolCommand cmd,
                         PostgresTool(normalized, "pg_dump",
                                      {"--format=custom", "--schema=quorvel_pluvo",
                                       "--strict-names", "--no-owner", "--no-privileges"}));

  std::string path(destination);
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) {
    return Opaque("cannot create new PostgreSQL backup destination", SysError("open", path, errno));
  }
  Error err = RunPostgresTool(ctx, cmd, -1, out.get());
  if (err) {
    err = Opaque("pg_dump failed; check client availability, server version and access permissions",
                 err);
  } else if (::fsync(out.get()) != 0) {
    err = SysError("fsync", path, errno);
  }
  if (out.Close() != 0 && !err) err = SysError("close", path, errno);
  // A failed backup leaves nothing that could be mistaken for one.
  if (err) ::unlink(path.c_str());
  return err;
}

Error RestorePostgres(const Context& ctx, const config::DatabaseConfig& cfg,
                      std::string_view archive) {
  PLUVO_ASSIGN_OR_RETURN(config::DatabaseConfig normalized,
                         RequirePostgres(cfg, "PostgreSQL restore requires driver postgres"));
  std::string path(archive);
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Opaque("cannot open PostgreSQL backup", SysError("open", path, errno));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, OpenPostgres(ctx, normalized));

  Error err = db->Transaction(
      ctx,
      [&](sqldb::Handle& tx) -> Error {
        // No server instance sets up or migrates the schema meanwhile.
        PLUVO_TRY(tx.Exec(ctx, kPostgresAdvisoryLockSQL).error());
        PLUVO_ASSIGN_OR_RETURN(bool has_schema, tx.Get<bool>(ctx, kSchemaExistsSQL));
        if (has_schema) {
          return Error(
              "restore requires a separate empty database without the application schema; "
              "existing data preserved",
              ErrorKind::kConflict);
        }
        PLUVO_ASSIGN_OR_RETURN(int64_t own, tx.Get<int64_t>(ctx, kOwnSchemasSQL));
        if (own > 0) {
          return Error("restore requires a separate empty database; existing data preserved",
                       ErrorKind::kConflict);
        }
        PLUVO_ASSIGN_OR_RETURN(PostgresToolCommand cmd,
                               PostgresTool(normalized, "pg_restore",
                                            {"--single-transaction", "--exit-on-error",
                                             "--no-owner", "--no-privileges"}));
        if (Error run = RunPostgresTool(ctx, cmd, in.get(), -1)) {
          return Opaque("pg_restore failed; source backup and target data preserved", run);
        }
        // The tool committed on its own connection; at read committed this one sees it.
        Result<int64_t> version = ValidateKnownPostgresSchema(ctx, tx);
        if (!version.ok()) {
          return Errorf("restored database is unsupported; preserved for diagnosis: %w",
                        version.error());
        }
        return Error();
      },
      sqldb::TxOptions{.isolation = sqldb::Isolation::kReadCommitted});
  Error closed = db->Close();
  return err ? err : closed;
}

}  // namespace pluvo::repository
