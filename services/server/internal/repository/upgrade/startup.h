// The upgrade at start-up: before the workspace and settings databases are opened for use,
// PrepareDatabaseMigration serialises start-ups, reads each file's version and any earlier
// upgrade record, then starts as is, revalidates a finished but unrecorded upgrade, resumes
// an interrupted one, or performs a new upgrade to the current version (backup, rehearsal,
// published journal, in-place migration, validation). The lease it returns holds the
// shared use locks until the databases close, and the pools that read files which start as
// they are, for the open that follows.
//
//   upgrade::UpgradeOptions options{.progress = [](const upgrade::MigrationProgress& p) {...}};
//   PLUVO_ASSIGN_OR_RETURN(upgrade::MigrationLease lease,
//       upgrade::PrepareDatabaseMigration(ctx, "/w/db/app.db", "/w/db/settings.db", options));
//   ... open the databases ...
//   PLUVO_TRY(lease.AllowBusinessWrites());
//   PLUVO_TRY(lease.startup->Close());
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/upgrade/copies.h"
#include "services/server/internal/repository/upgrade/journal.h"
#include "services/server/internal/repository/upgrade/lock.h"

namespace pluvo::repository::upgrade {

struct MigrationProgress {
  std::string phase;
  std::string role;  // empty for a phase of the whole set
};

struct UpgradeOptions {
  std::function<void(const MigrationProgress&)> progress;  // nothing is reported when unset
  FreeBytesProbe free_bytes;                               // the file system's when unset
  std::chrono::milliseconds lock_wait = kDefaultLockWait;
};

// The database files of the two paths, resolved and sorted; one "combined" entry when both
// name the same file; none for a path that names no file on disk.
[[nodiscard]] std::vector<MigrationEntry> DatabaseMigrationEntries(const std::string& workspace,
                                                                   const std::string& settings);

// The version of the entry's file (0 when there is none), after checking its structure; a
// file that exists but is empty is refused (EmptyDatabaseFileError) and left untouched.
[[nodiscard]] Result<int64_t> InspectMigrationSource(const Context& ctx,
                                                     const MigrationEntry& entry);

// The same with the pool that read the file, left open for the caller; no pool when there
// is no file.
struct InspectedSource {
  int64_t version = 0;
  std::shared_ptr<sqldb::DB> db;
};
[[nodiscard]] Result<InspectedSource> OpenMigrationSource(const Context& ctx,
                                                          const MigrationEntry& entry);

[[nodiscard]] Result<MigrationLease> PrepareDatabaseMigration(const Context& ctx,
                                                              const std::string& workspace,
                                                              const std::string& settings,
                                                              const UpgradeOptions& options);

// What the database description command prints: the versions, the selected journal's
// phase, target and plan. Takes no lock and changes nothing.
struct DatabaseUpgradeInspection {
  std::vector<int64_t> versions;
  std::string phase = "none";
  int64_t target = 0;
  std::string migration_plan_digest;  // empty without a journal

  [[nodiscard]] std::string JSON() const;
};

[[nodiscard]] Result<DatabaseUpgradeInspection> InspectDatabaseUpgrade(
    const Context& ctx, const std::string& workspace, const std::string& settings,
    DatabaseUpgradeInspection* partial = nullptr);

}  // namespace pluvo::repository::upgrade
