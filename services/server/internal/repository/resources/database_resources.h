// The database resources: the one entry that makes the server's databases usable. For
// SQLite it lets the upgrade machinery bring both files to the current version, opens
// them, creates or validates their schemas and only then allows business writes; for
// PostgreSQL it opens the single database and creates, migrates or validates its schema.
// The value holds the open handles and the upgrade's use locks until it is closed, once.
//
//   DatabaseOpenOptions options{.database = cfg.database, .progress = report};
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<DatabaseResources> resources,
//       OpenDatabaseResourcesWithOptions(ctx, paths.DatabasePath(),
//                                        paths.SettingsDatabasePath(), options));
//   WorkspaceRepositories workspace = NewWorkspaceRepositories(resources->workspace_db);
//   ...
//   PLUVO_TRY(CloseDatabaseResources(resources));   // also fine on a null value
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/upgrade/copies.h"
#include "services/server/internal/repository/upgrade/lock.h"
#include "services/server/internal/repository/upgrade/startup.h"

namespace pluvo::repository::resources {

namespace internal {
struct ResourcesAccess;
}  // namespace internal

// The last phase an open reports: business writes may begin.
inline constexpr char kPhaseBusinessWritesAllowed[] = "business-writes-allowed";
// The only phase of a PostgreSQL open before that one.
inline constexpr char kPhaseSchemaCheck[] = "schema-check";
// Below the directory of the workspace database path: where PostgreSQL migration backups go.
inline constexpr char kPostgresBackupsDirName[] = "postgres-backups";

// The files a first start creates from the build's images, begun ahead of the open: each is
// written and synced to a temporary file beside its path on threads of their own (see
// schemaimage::StagedImage) while the caller goes on with the rest of its start. An open
// given them moves the ones still absent into place under its locks, and removes the rest.
class StagedDatabaseFiles;

// Stages the files of both paths that do not exist yet; nothing for PostgreSQL, for blank
// paths, or for a connection string that names no plain file. Whatever is still staged when
// the last holder lets go is removed then.
[[nodiscard]] std::shared_ptr<StagedDatabaseFiles> StageDatabaseFiles(
    const std::string& workspace_path, const std::string& settings_path,
    const config::DatabaseConfig& database);

struct DatabaseOpenOptions {
  config::DatabaseConfig database;  // not yet normalised
  // Called on the opening thread at each phase change; nothing is reported when unset.
  std::function<void(const upgrade::MigrationProgress&)> progress;
  // Free bytes of a directory, for the upgrade's space rule; the file system's when unset.
  upgrade::FreeBytesProbe free_bytes;
  // From StageDatabaseFiles for the same paths; when unset the open stages its own files
  // first, so that their syncs go on while it inspects the files and takes its locks.
  std::shared_ptr<StagedDatabaseFiles> staged;
};

class DatabaseResources {
 public:
  DatabaseResources() = default;
  DatabaseResources(const DatabaseResources&) = delete;
  DatabaseResources& operator=(const DatabaseResources&) = delete;
  // Closes what is still open; the result is dropped.
  ~DatabaseResources();

  // The normalised configuration, only when the driver is PostgreSQL.
  std::optional<config::DatabaseConfig> postgres;
  // Null when no path was given for it. One handle serves both for PostgreSQL and when the
  // two paths name one file.
  std::shared_ptr<sqldb::DB> workspace_db;
  std::shared_ptr<sqldb::DB> settings_db;

  // Every pool this value opened, in opening order, a shared one listed once.
  const std::vector<std::shared_ptr<sqldb::DB>>& pools() const { return pools_; }

  // Closes the pools newest first, then the upgrade lease (use locks, any start-up lock).
  // The body runs once, whichever thread comes first; every call gets its result.
  [[nodiscard]] Error Close();

  // A consistent copy of the open SQLite workspace database at destination, which must not
  // exist. The destination's file system must offer twice the database's size, reserve
  // bytes and 64 MiB. free_bytes replaces the file system's count when set.
  [[nodiscard]] Error BackupWorkspace(const Context& ctx, const std::string& destination,
                                      int64_t reserve,
                                      const upgrade::FreeBytesProbe& free_bytes = {});

 private:
  friend struct internal::ResourcesAccess;

  std::vector<std::shared_ptr<sqldb::DB>> pools_;
  std::unique_ptr<upgrade::MigrationLease> lease_;
  std::once_flag close_once_;
  Error close_result_;
};

// Opens the databases of both paths (either may be empty, not both, for SQLite; for
// PostgreSQL the workspace path only places the migration backups). A failure leaves
// nothing open: what was opened is closed and, for SQLite, the close error joined in.
[[nodiscard]] Result<std::shared_ptr<DatabaseResources>> OpenDatabaseResourcesWithOptions(
    const Context& ctx, const std::string& workspace_path, const std::string& settings_path,
    const DatabaseOpenOptions& options);

// Close of a value that may be null (no error then).
[[nodiscard]] Error CloseDatabaseResources(const std::shared_ptr<DatabaseResources>& resources);

}  // namespace pluvo::repository::resources
