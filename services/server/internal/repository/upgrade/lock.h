// The two lock files beside every database ("app.db.startup.lock", "app.db.use.lock"),
// the lease that holds the locks of one start-up, and the maintenance connection that owns
// a database file exclusively during an upgrade.
//
//   PLUVO_ASSIGN_OR_RETURN(filelock::Lock lock,
//                          upgrade::AcquireMigrationLock(ctx, path + ".use.lock", true));
//   PLUVO_ASSIGN_OR_RETURN(upgrade::MaintenanceConnection conn,
//                          upgrade::LockMigrationDatabase(ctx, path));
//   Error err = conn.Run([&](sqldb::Handle& tx) { return upgrade::CheckDatabaseIntegrity(ctx, tx);
//   }); if (!err) err = conn.Commit(); err = Join(err, conn.Close());
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/platform/filelock/filelock.h"
#include "services/server/internal/repository/upgrade/journal.h"

namespace pluvo::repository::upgrade {

inline constexpr std::chrono::milliseconds kDefaultLockWait{20000};

// Takes the lock, retrying every 100 ms while another process holds it, for up to `wait`.
[[nodiscard]] Result<platform::filelock::Lock> AcquireMigrationLock(
    const Context& ctx, const std::string& path, bool shared,
    std::chrono::milliseconds wait = kDefaultLockWait);

class MigrationLease {
 public:
  MigrationLease() = default;
  MigrationLease(MigrationLease&&) = default;
  MigrationLease& operator=(MigrationLease&&) = default;
  ~MigrationLease() { Close().Ignore(); }

  // Closes the pools left in inspected, releases the use locks last-first, then the
  // start-up lease. Safe to call again.
  [[nodiscard]] Error Close();
  [[nodiscard]] Error CloseUseLocks();
  [[nodiscard]] Error CloseInspected();
  // The pool inspected holds for the file, which the caller then owns; null when none.
  [[nodiscard]] std::shared_ptr<sqldb::DB> TakeInspected(const std::string& path);
  // Records in the attached journal that business writes are allowed.
  [[nodiscard]] Error AllowBusinessWrites();

  std::unique_ptr<MigrationLease> startup;
  std::vector<platform::filelock::Lock> locks;
  std::optional<MigrationJournal> journal;
  std::string journal_path;
  // The pools the start-up check opened on files that start as they are, by their resolved
  // path: the open that follows takes them over instead of connecting and reading each
  // file's schema again.
  std::map<std::string, std::shared_ptr<sqldb::DB>> inspected;
};

// One database under exclusive ownership with one open transaction. The connection pool
// hands a connection back after every call, so the transaction lives on a thread of its
// own that runs the caller's work on it, one call at a time.
class MaintenanceConnection {
 public:
  MaintenanceConnection();
  MaintenanceConnection(MaintenanceConnection&&) noexcept;
  MaintenanceConnection& operator=(MaintenanceConnection&&) noexcept;
  ~MaintenanceConnection();

  bool Open() const;
  // Runs fn inside the open transaction and gives its error.
  [[nodiscard]] Error Run(const std::function<Error(sqldb::Handle& tx)>& fn);
  // Commits the transaction; afterwards only Close is left.
  [[nodiscard]] Error Commit();
  // Rolls back whatever is still open and closes the pool; safe after a commit and again.
  [[nodiscard]] Error Close();

  struct State;

 private:
  friend Result<MaintenanceConnection> LockMigrationDatabase(const Context& ctx,
                                                             const std::string& path);
  std::unique_ptr<State> state_;
};

[[nodiscard]] Result<MaintenanceConnection> LockMigrationDatabase(const Context& ctx,
                                                                  const std::string& path);

}  // namespace pluvo::repository::upgrade
