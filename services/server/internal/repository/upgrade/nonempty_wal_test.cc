// A database left with a nonempty write-ahead log by a process killed mid-work, met by the
// upgrade at start-up.
//
// The backup copies the database file alone, so the upgrade must never start from a file
// whose committed rows still sit in its "-wal". In the ordinary order the log cannot reach
// the check: the first read of the inspection recovers it, closing the inspection's last
// connection checkpoints it into the file and removes it, and the maintenance connection's
// switch to "PRAGMA journal_mode = DELETE" does the same again. The check after the switch
// fires when the log survives that switch, which SQLite allows: it ignores a failed removal
// of the log after its checkpoint. Such a log still holds valid frames, which the next open
// would lay over every page the upgrade writes in rollback mode; the refusal keeps the
// upgrade from running on top of it. The second test makes the removal fail through a VFS
// that wraps SQLite's own, the only way to make SQLite keep the log that needs no
// privileges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/upgrade/startup.h"
#include "services/server/internal/repository/upgrade/upgrade_test_support.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::upgrade {
namespace {

namespace fs = std::filesystem;

// Runs the helper as a writer that commits rows in WAL mode and is killed before any
// checkpoint; its exit status.
int KillWriterAfterCommits(const std::string& path, int rows) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(PLUVO_UPGRADE_CRASH_HELPER, PLUVO_UPGRADE_CRASH_HELPER, "--wal-writer", path.c_str(),
            std::to_string(rows).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The big-endian magic number every write-ahead log header starts with.
bool HasLogHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char magic[4] = {};
  in.read(reinterpret_cast<char*>(magic), 4);
  return magic[0] == 0x37 && magic[1] == 0x7f && magic[2] == 0x06 &&
         (magic[3] == 0x82 || magic[3] == 0x83);
}

// SQLite's default VFS, except that removing a "-wal" file fails as on a file system that
// refuses the unlink. Installed as the default for the test's life.
class LogKeepingVFS {
 public:
  LogKeepingVFS() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "log-keeping";
    vfs_.pNext = nullptr;
    vfs_.xDelete = &Delete;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~LogKeepingVFS() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }

 private:
  static int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
    if (strings::HasSuffix(name, "-wal")) return SQLITE_IOERR_DELETE;
    return base_->xDelete(base_, name, sync_dir);
  }

  static inline sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
};

class NonemptyWalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.path() + "/app.db";
    settings_ = dir_.path() + "/settings.db";
    testing::CreateDatabaseFile(app_, "workspace", 24, 3);
    int status = KillWriterAfterCommits(app_, 5);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Five committed rows live only in the log: the file alone still holds three.
    ASSERT_GT(FileSize(app_ + "-wal"), 32);
    ASSERT_TRUE(HasLogHeader(app_ + "-wal"));
    const std::string alone = dir_.path() + "/alone.db";
    fs::copy_file(app_, alone);
    ASSERT_EQ(testing::QueryInt(alone, "SELECT COUNT(*) FROM library_revisions"), 3);
    fs::remove(alone);
  }

  Error Upgrade() {
    Result<MigrationLease> lease =
        PrepareDatabaseMigration(Context::Background(), app_, settings_, UpgradeOptions{});
    if (!lease.ok()) return lease.error();
    Error err = lease->AllowBusinessWrites();
    return Join(err, lease->Close());
  }

  sqldb::testing::TempDir dir_;
  std::string app_, settings_;
};

TEST_F(NonemptyWalTest, LogOfAKilledWriterIsFoldedInBeforeTheBackup) {
  Error err = Upgrade();
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(testing::QueryInt(app_, "PRAGMA user_version"), kCurrentSchemaVersion);
  EXPECT_EQ(testing::QueryInt(app_, "SELECT COUNT(*) FROM library_revisions"), 8);
  // The backup is the file alone, and it holds the rows that were in the log.
  std::vector<fs::path> upgrades;
  for (const auto& e : fs::directory_iterator(app_ + ".migrations")) upgrades.push_back(e.path());
  ASSERT_EQ(upgrades.size(), 1u);
  const std::string backup = (upgrades[0] / "0.db").string();
  EXPECT_EQ(testing::QueryInt(backup, "PRAGMA user_version"), 24);
  EXPECT_EQ(testing::QueryInt(backup, "SELECT COUNT(*) FROM library_revisions"), 8);
}

TEST_F(NonemptyWalTest, LogThatSurvivesTheSwitchStopsTheUpgradeBeforeAnyBackup) {
  {
    LogKeepingVFS keep_logs;
    Error err = Upgrade();
    EXPECT_EQ(err.Message(),
              "automatic workspace upgrade paused; retry in the original workspace: database "
              "still has a nonempty WAL; backup not started");
    EXPECT_GT(FileSize(app_ + "-wal"), 32);
    EXPECT_FALSE(fs::exists(app_ + ".migrations"));
    EXPECT_FALSE(fs::exists(app_ + ".upgrade.json"));
  }
  // Nothing was lost, nothing migrated, and no lock or connection was left behind: once the
  // log can be removed the same start-up upgrades the file.
  EXPECT_EQ(testing::QueryInt(app_, "PRAGMA user_version"), 24);
  EXPECT_EQ(testing::QueryInt(app_, "SELECT COUNT(*) FROM library_revisions"), 8);
  Error err = Upgrade();
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(testing::QueryInt(app_, "PRAGMA user_version"), kCurrentSchemaVersion);
  EXPECT_EQ(testing::QueryInt(app_, "SELECT COUNT(*) FROM library_revisions"), 8);
}

}  // namespace
}  // namespace pluvo::repository::upgrade
