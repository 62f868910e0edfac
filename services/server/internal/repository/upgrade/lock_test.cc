/*
 * Exercises the lock files, the lease and the maintenance connection on real files, each test in
 * its own temporary directory. Contention is produced inside one process by holding one lock while
 * asking for another. Release is proved by taking the same lock again with a zero wait, which
 * allows a single attempt.
 */
#include "services/server/internal/repository/upgrade/lock.h"

#include <gtest/gtest.h>

#include <fstream>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/upgrade/upgrade_test_support.h"

namespace pluvo::repository::upgrade {
namespace {

using std::chrono::milliseconds;

TEST(AcquireMigrationLockTest, SharedWithSharedExclusiveWaitsThenFails) {
  sqldb::testing::TempDir dir;
  const std::string path = dir.path() + "/app.db.use.lock";
  Context ctx = Context::Background();
  Result<platform::filelock::Lock> first = AcquireMigrationLock(ctx, path, true, milliseconds(0));
  PLUVO_ASSERT_OK(first);
  Result<platform::filelock::Lock> second = AcquireMigrationLock(ctx, path, true, milliseconds(0));
  PLUVO_EXPECT_OK(second);

  // Both shared locks are still in scope here, and they are what blocks the exclusive request.
  auto start = std::chrono::steady_clock::now();
  Result<platform::filelock::Lock> exclusive =
      AcquireMigrationLock(ctx, path, false, milliseconds(300));
  ASSERT_FALSE(exclusive.ok());
  // A lower bound is enough: the busy error is returned only once the deadline has passed, and
  // start was read before that deadline was computed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  EXPECT_TRUE(strings::HasPrefix(exclusive.error().Message(),
                                 "workspace is still in use; close the previous process and "
                                 "retry: "));
  EXPECT_TRUE(Is(exclusive.error(), platform::filelock::ErrDirectoryInUse));
}

TEST(AcquireMigrationLockTest, CancelledContextEndsTheWait) {
  sqldb::testing::TempDir dir;
  const std::string path = dir.path() + "/app.db.use.lock";
  auto held = AcquireMigrationLock(Context::Background(), path, false);
  PLUVO_ASSERT_OK(held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the first attempt finds the lock held and the first pause ends
  // the loop. The result must be the context's error, not the busy one, and must not take the
  // default 20 seconds.
  cancel();
  Result<platform::filelock::Lock> lock = AcquireMigrationLock(ctx, path, false);
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(Is(lock.error(), ctx.Err())) << lock.error().Message();
}

TEST(AcquireMigrationLockTest, MissingDirectoryFailsAtOnce) {
  sqldb::testing::TempDir dir;
  auto start = std::chrono::steady_clock::now();
  // Ten minutes of retries if the failure were taken for a busy lock: far past the bound.
  auto lock = AcquireMigrationLock(Context::Background(), dir.path() + "/no/such.lock", false,
                                   std::chrono::minutes(10));
  // Only ErrDirectoryInUse is retried; any other error returns from the first attempt.
  EXPECT_FALSE(lock.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(MigrationLeaseTest, CloseReleasesAndIsRepeatable) {
  sqldb::testing::TempDir dir;
  const std::string path = dir.path() + "/app.db.use.lock";
  MigrationLease lease;
  // The nested lease holds a lock of its own, so closing the outer one has to reach both.
  lease.startup = std::make_unique<MigrationLease>();
  lease.startup->locks.push_back(*AcquireMigrationLock(Context::Background(), path + "1", false));
  lease.locks.push_back(*AcquireMigrationLock(Context::Background(), path, false));
  PLUVO_EXPECT_OK(lease.Close());
  PLUVO_EXPECT_OK(lease.Close());
  // An exclusive lock with no waiting succeeds only if the lease has let go of the file.
  PLUVO_EXPECT_OK(AcquireMigrationLock(Context::Background(), path, false, milliseconds(0)));
  PLUVO_EXPECT_OK(AcquireMigrationLock(Context::Background(), path + "1", false, milliseconds(0)));
}

TEST(MigrationLeaseTest, AllowBusinessWritesWritesOnlyAnUnfinishedJournal) {
  sqldb::testing::TempDir dir;
  MigrationLease none;
  // No journal is attached and no path is set, so there is nothing to write.
  PLUVO_EXPECT_OK(none.AllowBusinessWrites());

  MigrationLease lease;
  lease.journal = MigrationJournal{.plan = "p", .target = 25, .phase = kPhaseValidated};
  lease.journal_path = dir.path() + "/journal.json";
  PLUVO_ASSERT_OK(lease.AllowBusinessWrites());
  std::ifstream in(lease.journal_path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"phase\":\"business-writes-allowed\""), std::string::npos);
  // With the file gone, a second write would bring it back. That it stays missing shows that the
  // repeated call returned early.
  std::remove(lease.journal_path.c_str());
  PLUVO_ASSERT_OK(lease.AllowBusinessWrites());
  EXPECT_FALSE(std::ifstream(lease.journal_path).good());
}

TEST(LockMigrationDatabaseTest, EmptyWalDoesNotPreventLockingAndCommitThenCloseSucceeds) {
  sqldb::testing::TempDir dir;
  const std::string path = dir.path() + "/app.db";
  testing::CreateDatabaseFile(path, "workspace", 24);
  // Leaves a log of zero bytes beside the database, which must not be taken for one that holds
  // frames.
  std::ofstream(path + "-wal").close();
  {
    auto conn = LockMigrationDatabase(Context::Background(), path);
    PLUVO_ASSERT_OK(conn);
    PLUVO_EXPECT_OK(conn->Commit());
    // The transaction has already ended, so this covers Close dropping the failed rollback request
    // and still closing the pool.
    PLUVO_EXPECT_OK(conn->Close());
  }
}

}  // namespace
}  // namespace pluvo::repository::upgrade
