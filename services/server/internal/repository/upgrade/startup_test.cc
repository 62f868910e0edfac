/*
 * Runs start-up database upgrades against real files and checks what they leave on disk: the
 * schema version, the rows, the journal, the receipts and the backup copies. Phases runs an
 * upgrade inside the test process and records its progress as "phase" or "phase:role" strings.
 * RunHelper runs the same start-up in a child process that can kill itself at one of those
 * strings, so that the next open meets the state a dead process left behind. Both work on the
 * fixture's app_ and settings_ paths, so a test that upgrades from scratch several times calls
 * ResetFiles before each round.
 */
#include "services/server/internal/repository/upgrade/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/upgrade/plan.h"
#include "services/server/internal/repository/upgrade/upgrade_test_support.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::upgrade {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error.
std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// status is the raw value from waitpid and has to be decoded with WIFSIGNALED, WIFEXITED and their
// companions. out holds standard output only.
struct ChildResult {
  int status = 0;
  std::string out;
};

// Runs the helper as a child process; crash_at names the phase at which it kills itself.
ChildResult RunHelper(const std::string& dir, const std::string& workspace,
                      const std::string& settings, const std::string& crash_at) {
  // The output file lies beside "db" when dir is the fixture's directory, so ResetFiles does not
  // delete it; O_TRUNC below is what clears the previous run's lines.
  const std::string out_path = dir + "/helper.out";
  // In the child, a successful execl never returns. If it fails, _exit(127) ends the child without
  // running the exit handlers and buffer flushes it inherited from the test process.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only descriptor 1 is redirected, so messages the helper prints to standard error appear in
    // the test's own error output.
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    // Set after the fork, so the variable exists only in this child and cannot leak into a later
    // run that passes an empty crash_at.
    if (!crash_at.empty()) ::setenv("PLUVO_UPGRADE_CRASH_AT", crash_at.c_str(), 1);
    ::execl(PLUVO_UPGRADE_CRASH_HELPER, PLUVO_UPGRADE_CRASH_HELPER, workspace.c_str(),
            settings.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ChildResult r;
  ::waitpid(pid, &r.status, 0);
  // Read after waitpid, when the child can write no more. The helper flushes each line before it
  // may kill itself, so the phase it died at is the last line here.
  r.out = ReadTextFile(out_path);
  return r;
}

// Lists every entry in the directory, whatever its name or kind, so a size of 1 also shows that no
// stray file was left there. The order is unspecified.
std::vector<std::string> UpgradeDirs(const std::string& migrations) {
  std::vector<std::string> out;
  // directory_iterator throws on a missing directory, and before the first upgrade there is none.
  if (!fs::exists(migrations)) return out;
  for (const auto& e : fs::directory_iterator(migrations)) {
    out.push_back(e.path().string());
  }
  return out;
}

class StartupTest : public testing::DatabaseFilesTest {
 protected:
  // Goes through a whole start-up: after a successful upgrade it also allows business writes and
  // closes the lease, so the same test can start again. On failure the phases reached so far are
  // still returned. A caller that passes no err learns of a failure only through those phases.
  std::vector<std::string> Phases(const UpgradeOptions& base, Error* err = nullptr) {
    std::vector<std::string> phases;
    // Works on a copy because progress is replaced below; a progress callback set by the caller
    // would not be called.
    UpgradeOptions options = base;
    options.progress = [&](const MigrationProgress& p) {
      phases.push_back(p.role.empty() ? p.phase : p.phase + ":" + p.role);
    };
    Result<MigrationLease> lease =
        PrepareDatabaseMigration(Context::Background(), app_, settings_, options);
    // Also written on success, with an empty Error, so one variable can be reused for a failing
    // and then a succeeding start.
    if (err != nullptr) *err = lease.ok() ? Error() : lease.error();
    if (lease.ok()) {
      PLUVO_EXPECT_OK(lease->AllowBusinessWrites());
      PLUVO_EXPECT_OK(lease->Close());
    }
    return phases;
  }
};

TEST_F(StartupTest, UpgradesVersion24AndPublishesJournalAndReceipts) {
  // The two files start at different versions, 24 and 25, and each must reach the current one.
  // Five rows instead of the default three are counted again after the upgrade.
  testing::CreateDatabaseFile(app_, "workspace", 24, 5);
  testing::CreateDatabaseFile(settings_, "settings", 25);
  Error err;
  std::vector<std::string> phases = Phases({}, &err);
  PLUVO_ASSERT_OK(err);
  // The order is the point here: both files are backed up and rehearsed before either is migrated,
  // and the workspace is committed before the settings migration begins. A bare "prepared" is
  // reported both before and after the two per-role ones.
  EXPECT_EQ(phases,
            (std::vector<std::string>{
                "checking", "preparing", "backing-up:workspace", "backing-up:settings",
                "rehearsing:workspace", "rehearsing:settings", "prepared", "prepared:workspace",
                "prepared:settings", "prepared", "migrating:workspace", "committing:workspace",
                "committed:workspace", "migrating:settings", "committing:settings",
                "committed:settings", "validated"}));
  EXPECT_EQ(testing::QueryInt(app_, "PRAGMA user_version"), kCurrentSchemaVersion);
  EXPECT_EQ(testing::QueryInt(app_, "SELECT COUNT(*) FROM library_revisions"), 5);

  std::vector<std::string> dirs = UpgradeDirs(app_ + ".migrations");
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(strings::HasPrefix(fs::path(dirs[0]).filename().string(), "upgrade-"));
  const std::string journal_path = dirs[0] + "/journal.json";
  Result<MigrationJournal> journal = ReadMigrationJournal(journal_path);
  PLUVO_ASSERT_OK(journal);
  // This phase is expected because Phases has already called AllowBusinessWrites on the lease.
  EXPECT_EQ(journal->phase, kPhaseBusinessWrites);
  EXPECT_EQ(journal->plan, MigrationPlanDigest());
  // Entry 0 is the workspace, since entries are sorted by path and "app.db" comes before
  // "settings.db". Its backup is named relative to the upgrade directory.
  EXPECT_EQ(journal->entries[0].version, 24);
  EXPECT_EQ(journal->entries[0].backup, "0.db");
  // The digest is computed before QueryInt opens the copy as a database, so that open cannot
  // affect the comparison.
  EXPECT_EQ(*MigrationFileDigest(Context::Background(), dirs[0] + "/0.db"),
            journal->entries[0].digest);
  EXPECT_EQ(testing::QueryInt(dirs[0] + "/0.db", "PRAGMA user_version"), 24);
  // Both receipts name the same journal, which ties the two files to one upgrade.
  for (const std::string& db : {app_, settings_}) {
    EXPECT_EQ(ReadTextFile(db + ".upgrade.json"), "{\"journal\":\"" + journal_path + "\"}\n");
  }

  Result<DatabaseUpgradeInspection> inspection =
      InspectDatabaseUpgrade(Context::Background(), app_, settings_);
  PLUVO_ASSERT_OK(inspection);
  EXPECT_EQ(inspection->JSON(),
            Sprintf("{\"format\":1,\"versions\":[%d,%d],\"phase\":\"business-writes-allowed\","
                    "\"target\":%d,\"migrationPlanDigest\":\"%s\"}",
                    kCurrentSchemaVersion, kCurrentSchemaVersion, kCurrentSchemaVersion,
                    MigrationPlanDigest()));

  // The next start is an ordinary one.
  EXPECT_EQ(Phases({}), (std::vector<std::string>{"checking", "validated"}));
}

// A database of the legacy lineage passes the inspection at its version, is backed up and
// rehearsed like any other, and reaches the current schema with its rows.
TEST_F(StartupTest, UpgradesALegacyLineDatabase) {
  for (const char* set : {"legacy-web/v23", "legacy-migrated-v21"}) {
    SCOPED_TRACE(set);
    ResetFiles();
    // The version is chosen by name, not parsed from it: another set added to the list would get
    // 21 unless this line is extended.
    const int64_t version = std::string(set) == "legacy-web/v23" ? 23 : 21;
    {
      // The handle is closed before the upgrade starts, so the test itself does not keep the file
      // open.
      Context ctx = Context::Background();
      auto db = testing::OpenPlain(app_);
      PLUVO_ASSERT_OK(migrations::testing::CreateDatabaseAt(ctx, *db, set, "workspace", version));
      // Exactly one row is inserted, so the plain SELECT after the upgrade can only find this
      // revision, 4.
      PLUVO_ASSERT_OK(
          db->Exec(ctx, "INSERT INTO library_revisions(scope, revision) VALUES ('s', 4)").error());
      PLUVO_ASSERT_OK(db->Close());
    }
    // The settings file comes from the ordinary schema set of the same version; only the workspace
    // is of the legacy lineage.
    testing::CreateDatabaseFile(settings_, "settings", version);
    Error err;
    std::vector<std::string> phases = Phases({}, &err);
    PLUVO_ASSERT_OK(err);
    EXPECT_EQ(phases.back(), "validated");
    EXPECT_EQ(testing::QueryInt(app_, "PRAGMA user_version"), kCurrentSchemaVersion);
    EXPECT_EQ(testing::QueryInt(app_, "SELECT revision FROM library_revisions"), 4);
    Context ctx = Context::Background();
    auto db = testing::OpenPlain(app_);
    PLUVO_EXPECT_OK(ValidateSchema(ctx, *db, "workspace", kCurrentSchemaVersion,
                                   migrations::MigrationSchemaCatalog()));
    db->Close().Ignore();
  }
}

TEST_F(StartupTest, NothingOnDiskReportsNoJournal) {
  Result<DatabaseUpgradeInspection> inspection =
      InspectDatabaseUpgrade(Context::Background(), app_, settings_);
  PLUVO_ASSERT_OK(inspection);
  // A missing file is reported as version 0, and without a journal the JSON has no
  // migrationPlanDigest member at all.
  EXPECT_EQ(inspection->JSON(),
            "{\"format\":1,\"versions\":[0,0],\"phase\":\"none\",\"target\":0}");
}

TEST_F(StartupTest, MissingSettingsFileIsLockedRehearsedAndReceiptedOnly) {
  testing::CreateDatabaseFile(app_, "workspace", 24);
  Error err;
  std::vector<std::string> phases = Phases({}, &err);
  PLUVO_ASSERT_OK(err);
  // The absent settings database still takes part in the rehearsal, but with no file there is
  // nothing to back up.
  EXPECT_NE(std::find(phases.begin(), phases.end(), "rehearsing:settings"), phases.end());
  EXPECT_EQ(std::find(phases.begin(), phases.end(), "backing-up:settings"), phases.end());
  EXPECT_TRUE(fs::exists(settings_ + ".upgrade.json"));
  EXPECT_TRUE(fs::exists(settings_ + ".use.lock"));
  // The upgrade must not create the database itself, even though its receipt and lock file now lie
  // beside the path.
  EXPECT_FALSE(fs::exists(settings_));
}

TEST_F(StartupTest, NotEnoughFreeSpaceRefusedBeforeAnythingIsWritten) {
  testing::CreateDatabaseFile(app_, "workspace", 24);
  const std::string before = ReadTextFile(app_);
  UpgradeOptions options;
  // Replaces the free-space query so that the result does not depend on the machine's disk. 1000
  // bytes is less than the database file itself, so no copy could fit.
  options.free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1000}; };
  Error err;
  Phases(options, &err);
  EXPECT_EQ(err.Message(),
            "automatic workspace upgrade paused; retry in the original workspace: not enough "
            "free disk space for database backup and rehearsal; original data preserved");
  EXPECT_FALSE(fs::exists(app_ + ".migrations"));
  EXPECT_FALSE(fs::exists(app_ + ".upgrade.json"));
  // Compares the full bytes, since an unchanged user_version alone would not reveal other writes
  // to the file.
  EXPECT_EQ(ReadTextFile(app_), before);
}

TEST_F(StartupTest, UseLockHeldByAnotherProcessTimesOut) {
  testing::CreateDatabaseFile(app_, "workspace", 24);
  // The pipe orders the two processes: the child writes one byte only after flock returns, and the
  // read below blocks until then. Without it the upgrade could start before the lock is held.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child opens the lock file itself, so the lock belongs to its own open file and is
    // dropped when the child is killed. A shared lock is enough to hold the upgrade back.
    int fd = ::open((app_ + ".use.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_SH);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  UpgradeOptions options;
  options.lock_wait = milliseconds(400);
  auto start = std::chrono::steady_clock::now();
  Error err;
  Phases(options, &err);
  // Shows that the upgrade waited out the full lock_wait of 400 ms and did not give up at the
  // first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Only the start of the message is fixed; the text after the colon is left open.
  EXPECT_TRUE(strings::HasPrefix(
      err.Message(), "workspace is still in use; close the previous process and retry: "))
      << err.Message();
  EXPECT_EQ(testing::QueryInt(app_, "PRAGMA user_version"), 24);
  // Once the other process is gone the start-up succeeds.
  Phases({}, &err);
  PLUVO_EXPECT_OK(err);
}

TEST_F(StartupTest, ChangedBackupFailsTheResumedUpgrade) {
  testing::CreateDatabaseFile(app_, "workspace", 24);
  // At this point the backup exists and its digest is recorded, but no database has been migrated
  // yet.
  ChildResult crashed = RunHelper(dir_.path(), app_, settings_, "prepared:workspace");
  ASSERT_TRUE(WIFSIGNALED(crashed.status)) << crashed.out;
  std::vector<std::string> dirs = UpgradeDirs(app_ + ".migrations");
  // Must be an assertion that stops the test, because dirs[0] is read next.
  ASSERT_EQ(dirs.size(), 1u);
  // Appending bytes makes the file differ from the digest in the journal, which the resumed
  // upgrade has to notice before it migrates.
  std::ofstream(dirs[0] + "/0.db", std::ios::app) << "tampered";
  Error err;
  Phases({}, &err);
  EXPECT_EQ(err.Message(),
            "automatic workspace upgrade paused; retry in the original workspace: upgrade backup "
            "verification failed; original data preserved");
  EXPECT_EQ(testing::QueryInt(app_, "PRAGMA user_version"), 24);
}

TEST_F(StartupTest, EntriesAreResolvedSortedAndCombined) {
  // The link gives app.db a second path, so one file can be passed under two names.
  fs::create_symlink(db_dir_, dir_.path() + "/link");
  struct Case {
    std::string workspace, settings;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Results are ordered by path and not by role, so swapping the arguments swaps only the roles.
  // One file given for both becomes a single "combined" entry, and empty or ":memory:" paths yield
  // none. No database file exists in this test, so resolving must work for absent files too.
  const Case cases[] = {
      {app_, settings_, {{app_, "workspace"}, {settings_, "settings"}}},
      {settings_, app_, {{app_, "settings"}, {settings_, "workspace"}}},
      {app_, dir_.path() + "/link/app.db", {{app_, "combined"}}},
      {"", app_, {{app_, "settings"}}},
      {":memory:", "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const MigrationEntry& e : DatabaseMigrationEntries(c.workspace, c.settings)) {
      got.emplace_back(e.path, e.role);
    }
    EXPECT_EQ(got, c.want) << c.workspace << " " << c.settings;
  }
}

TEST_F(StartupTest, CrashBetweenCommitsResumesAndCrashAfterBothRevalidates) {
  testing::CreateDatabaseFile(app_, "workspace", 24);
  testing::CreateDatabaseFile(settings_, "settings", 24);
  // Each file commits on its own, so a crash here leaves the workspace at the current version and
  // the settings still at 24.
  ASSERT_TRUE(WIFSIGNALED(RunHelper(dir_.path(), app_, settings_, "committed:workspace").status));
  EXPECT_EQ(testing::QueryInt(app_, "PRAGMA user_version"), kCurrentSchemaVersion);
  EXPECT_EQ(testing::QueryInt(settings_, "PRAGMA user_version"), 24);
  ChildResult resumed = RunHelper(dir_.path(), app_, settings_, "committed:settings");
  ASSERT_TRUE(WIFSIGNALED(resumed.status));
  // The resumed run reports "recovering" in place of backups and rehearsals. It passes the
  // workspace through the migration phases again although that file is already current, then
  // raises the settings.
  EXPECT_EQ(resumed.out,
            "checking\npreparing\nrecovering\nprepared\nmigrating:workspace\n"
            "committing:workspace\ncommitted:workspace\nmigrating:settings\n"
            "committing:settings\ncommitted:settings\n");
  // Both files are now committed, so this run only validates. It is also the first of the three to
  // live long enough to allow business writes, which the journal check below relies on.
  ChildResult revalidated = RunHelper(dir_.path(), app_, settings_, "");
  EXPECT_EQ(revalidated.out, "checking\nrecovering\nvalidated\n");
  EXPECT_EQ(ReadMigrationJournal(UpgradeDirs(app_ + ".migrations")[0] + "/journal.json")->phase,
            kPhaseBusinessWrites);
}

// The child is killed at every phase in turn; the next open must finish the upgrade with
// every row, and no start leaves more than the one published upgrade directory.
TEST_F(StartupTest, KilledAtEveryPhaseTheNextOpenFinishes) {
  // "after-validated" is not a progress phase: the helper tests for it once the lease is returned,
  // before business writes are allowed. "prepared" is reported more than once, and the child dies
  // at the first.
  const std::vector<std::string> points = {"checking",
                                           "preparing",
                                           "backing-up:workspace",
                                           "backing-up:settings",
                                           "rehearsing:workspace",
                                           "rehearsing:settings",
                                           "prepared",
                                           "prepared:workspace",
                                           "prepared:settings",
                                           "migrating:workspace",
                                           "committing:workspace",
                                           "committed:workspace",
                                           "migrating:settings",
                                           "committing:settings",
                                           "committed:settings",
                                           "validated",
                                           "after-validated"};
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    ResetFiles();
    testing::CreateDatabaseFile(app_, "workspace", 24, 7);
    testing::CreateDatabaseFile(settings_, "settings", 24);
    // Taken before the helper first opens the file, as the reference for the backup.
    const std::string original_digest = *MigrationFileDigest(Context::Background(), app_);

    ChildResult crashed = RunHelper(dir_.path(), app_, settings_, point);
    // Also proves that the point was reached: a name that matches no phase would let the helper
    // finish and exit with 0.
    ASSERT_TRUE(WIFSIGNALED(crashed.status) && WTERMSIG(crashed.status) == SIGKILL) << crashed.out;
    ChildResult next = RunHelper(dir_.path(), app_, settings_, "");
    // The helper exits with 0 only after business writes were allowed and the lease was closed.
    ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << next.out;

    for (const auto& [path, role] :
         {std::pair{app_, "workspace"}, std::pair{settings_, "settings"}}) {
      EXPECT_EQ(testing::QueryInt(path, "PRAGMA user_version"), kCurrentSchemaVersion);
      Context ctx = Context::Background();
      auto db = testing::OpenPlain(path);
      PLUVO_EXPECT_OK(ValidateSchema(ctx, *db, role, kCurrentSchemaVersion));
      PLUVO_EXPECT_OK(CheckDatabaseIntegrity(ctx, *db));
      db->Close().Ignore();
    }
    EXPECT_EQ(testing::QueryInt(app_, "SELECT COUNT(*) FROM library_revisions"), 7);

    std::vector<std::string> dirs = UpgradeDirs(app_ + ".migrations");
    ASSERT_EQ(dirs.size(), 1u);
    Result<MigrationJournal> journal = ReadMigrationJournal(dirs[0] + "/journal.json");
    PLUVO_ASSERT_OK(journal);
    EXPECT_EQ(journal->phase, kPhaseBusinessWrites);
    EXPECT_EQ(journal->plan, MigrationPlanDigest());
    // The backup holds the original bytes.
    EXPECT_EQ(journal->entries[0].digest, original_digest);
    EXPECT_EQ(*MigrationFileDigest(Context::Background(), dirs[0] + "/0.db"), original_digest);
  }
}

}  // namespace
}  // namespace pluvo::repository::upgrade
