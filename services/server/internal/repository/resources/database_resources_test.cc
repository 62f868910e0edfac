#include "services/server/internal/repository/resources/database_resources.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/resources/repository_bags.h"
#include "services/server/internal/repository/resources/resources_test_support.h"
#include "services/server/internal/repository/upgrade/plan.h"
#include "services/server/internal/repository/upgrade/upgrade_test_support.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::resources {
namespace {

namespace fs = std::filesystem;
using testing::LockFree;
using testing::OpenDescriptorsOn;
using testing::PhaseLog;

// The phases of an open whose files need no upgrade.
const std::vector<std::string> kOrdinaryOpen = {"checking", "validated", "business-writes-allowed"};

class OpenTest : public upgrade::testing::DatabaseFilesTest {
 protected:
  Result<std::shared_ptr<DatabaseResources>> Open(const std::string& workspace,
                                                  const std::string& settings,
                                                  const Context& ctx = Context::Background()) {
    DatabaseOpenOptions options;
    options.progress = log_.Callback();
    options.free_bytes = free_bytes_;
    return OpenDatabaseResourcesWithOptions(ctx, workspace, settings, options);
  }

  static std::string Role(sqldb::DB& db) {
    Result<std::string> role =
        db.Get<std::string>(Context::Background(), "SELECT role FROM schema_metadata");
    return role.ok() ? *role : "error: " + role.error().Message();
  }
  static int64_t Version(sqldb::DB& db) {
    Result<int64_t> v = db.Get<int64_t>(Context::Background(), "PRAGMA user_version");
    return v.ok() ? *v : -1;
  }
  // Opens both files again, closes them, and expects no upgrade on the way.
  void ExpectOrdinaryReopen() {
    log_.phases.clear();
    Result<std::shared_ptr<DatabaseResources>> opened = Open(app_, settings_);
    PLUVO_ASSERT_OK(opened);
    EXPECT_EQ(log_.phases, kOrdinaryOpen);
    PLUVO_EXPECT_OK((*opened)->Close());
  }
  // Nothing of the file is held any more: no descriptor, no lock.
  static void ExpectReleased(const std::string& path) {
    EXPECT_EQ(OpenDescriptorsOn(path), 0) << path;
    EXPECT_TRUE(LockFree(path + ".use.lock")) << path;
    EXPECT_TRUE(LockFree(path + ".startup.lock")) << path;
  }

  PhaseLog log_;
  upgrade::FreeBytesProbe free_bytes_;
};

TEST_F(OpenTest, FreshFilesAreCreatedAtTheCurrentVersion) {
  Result<std::shared_ptr<DatabaseResources>> opened = Open(app_, settings_);
  PLUVO_ASSERT_OK(opened);
  std::shared_ptr<DatabaseResources> r = *opened;
  EXPECT_EQ(log_.phases, kOrdinaryOpen);
  EXPECT_FALSE(r->postgres.has_value());
  ASSERT_TRUE(r->workspace_db && r->settings_db);
  EXPECT_NE(r->workspace_db, r->settings_db);
  EXPECT_EQ(r->pools(), (std::vector<std::shared_ptr<sqldb::DB>>{r->workspace_db, r->settings_db}));
  EXPECT_EQ(Version(*r->workspace_db), kCurrentSchemaVersion);
  EXPECT_EQ(Version(*r->settings_db), kCurrentSchemaVersion);
  EXPECT_EQ(Role(*r->workspace_db), "workspace");
  EXPECT_EQ(Role(*r->settings_db), "settings");

  // While open: another start-up may inspect (the start-up lock is free again), but nobody
  // may upgrade the files under us (the use locks are held shared).
  for (const std::string& path : {app_, settings_}) {
    EXPECT_TRUE(LockFree(path + ".startup.lock")) << path;
    EXPECT_FALSE(LockFree(path + ".use.lock")) << path;
  }
  PLUVO_EXPECT_OK(r->Close());
  ExpectReleased(app_);
  ExpectReleased(settings_);

  // The next open validates what the first created.
  ExpectOrdinaryReopen();
}

// Files staged before the open for the paths it opens are placed under its locks, with one
// flush of their directory once both are there; staged files it does not open, or whose
// path was taken meanwhile, are removed and what took the path is kept. Either way the files
// open at the current version and nothing of the staging is left.
TEST_F(OpenTest, StagedFilesArePlacedUnderTheLocksAndTheRestRemoved) {
  const std::string elsewhere = dir_.path() + "/elsewhere";
  struct Case {
    const char* name;
    std::string staged_app;
    std::string staged_settings;
    bool settings_made_meanwhile = false;
  };
  const Case cases[] = {
      {"staged for these files", app_, settings_},
      {"staged for other files", elsewhere + "/app.db", elsewhere + "/settings.db"},
      {"settings made meanwhile", app_, settings_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<StagedDatabaseFiles> staged =
        StageDatabaseFiles(c.staged_app, c.staged_settings, {});
    ASSERT_TRUE(staged);
    if (c.settings_made_meanwhile) {
      Result<std::shared_ptr<DatabaseResources>> made = Open("", settings_);
      PLUVO_ASSERT_OK(made);
      PLUVO_ASSERT_OK(
          (*made)->settings_db->Exec(Context::Background(),
                                     "INSERT INTO app_settings(setting_key, setting_value, "
                                     "updated_at) VALUES ('kept', 'yes', '2024-01-01')"));
      PLUVO_ASSERT_OK((*made)->Close());
    }
    std::vector<std::string> flushed;  // the db directory's flushes, with what it held then
    Result<std::shared_ptr<DatabaseResources>> opened = Error();
    {
      platform::fsutil::DirSyncRecorder syncs([&](const std::string& dir) {
        if (dir != db_dir_) return;
        flushed.push_back(std::string(fs::exists(app_) ? "app" : "") +
                          (fs::exists(settings_) ? "+settings" : ""));
      });
      log_.phases.clear();
      DatabaseOpenOptions options;
      options.progress = log_.Callback();
      options.staged = staged;
      opened = OpenDatabaseResourcesWithOptions(Context::Background(), app_, settings_, options);
    }
    PLUVO_ASSERT_OK(opened);
    std::shared_ptr<DatabaseResources> r = *opened;
    EXPECT_EQ(log_.phases, kOrdinaryOpen);
    EXPECT_EQ(Version(*r->workspace_db), kCurrentSchemaVersion);
    EXPECT_EQ(Version(*r->settings_db), kCurrentSchemaVersion);
    EXPECT_EQ(Role(*r->workspace_db), "workspace");
    EXPECT_EQ(Role(*r->settings_db), "settings");
    if (c.settings_made_meanwhile) {
      EXPECT_EQ(r->settings_db
                    ->Get<std::string>(
                        Context::Background(),
                        "SELECT setting_value FROM app_settings WHERE setting_key = 'kept'")
                    .value_or("missing"),
                "yes");
    } else if (c.staged_app == app_) {
      EXPECT_EQ(flushed, std::vector<std::string>{"app+settings"});
    }
    PLUVO_EXPECT_OK(r->Close());
    staged.reset();
    for (const std::string& dir : {db_dir_, elsewhere}) {
      std::error_code ec;
      for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "app.db" || name == "settings.db" || name.find(".lock") != name.npos)
            << entry.path();
      }
    }
    ExpectOrdinaryReopen();
    ResetFiles();
    fs::remove_all(elsewhere);
  }
}

TEST_F(OpenTest, Version24WorkspaceIsUpgradedBeforeItOpens) {
  upgrade::testing::CreateDatabaseFile(app_, "workspace", 24, 5);
  upgrade::testing::CreateDatabaseFile(settings_, "settings", 25);
  Result<std::shared_ptr<DatabaseResources>> opened = Open(app_, settings_);
  PLUVO_ASSERT_OK(opened);
  EXPECT_EQ(log_.phases,
            (std::vector<std::string>{
                "checking", "preparing", "backing-up:workspace", "backing-up:settings",
                "rehearsing:workspace", "rehearsing:settings", "prepared", "prepared:workspace",
                "prepared:settings", "prepared", "migrating:workspace", "committing:workspace",
                "committed:workspace", "migrating:settings", "committing:settings",
                "committed:settings", "validated", "business-writes-allowed"}));
  std::shared_ptr<DatabaseResources> r = *opened;
  EXPECT_EQ(Version(*r->workspace_db), kCurrentSchemaVersion);
  Result<int64_t> rows = r->workspace_db->Get<int64_t>(Context::Background(),
                                                       "SELECT COUNT(*) FROM library_revisions");
  PLUVO_ASSERT_OK(rows);
  EXPECT_EQ(*rows, 5);
  PLUVO_EXPECT_OK(r->Close());

  // The journal records that business writes began, so the next start is an ordinary one.
  Result<upgrade::DatabaseUpgradeInspection> inspection =
      upgrade::InspectDatabaseUpgrade(Context::Background(), app_, settings_);
  PLUVO_ASSERT_OK(inspection);
  EXPECT_EQ(inspection->phase, "business-writes-allowed");
  EXPECT_EQ(inspection->migration_plan_digest, upgrade::MigrationPlanDigest());
  ExpectOrdinaryReopen();
}

// A file created at the oldest version reaches the current one by the migrated lineage,
// whose table texts differ from a new file's: the open after the upgrade, and every later
// one, must accept that structure too.
TEST_F(OpenTest, OldestVersionOpensAfterItsUpgradeAndAgain) {
  for (const char* role : {"workspace", "combined"}) {
    SCOPED_TRACE(role);
    ResetFiles();
    const bool combined = std::string(role) == "combined";
    upgrade::testing::CreateDatabaseFile(app_, role, 3, 0);
    {
      std::shared_ptr<sqldb::DB> db = upgrade::testing::OpenPlain(app_);
      PLUVO_ASSERT_OK(
          db->Exec(Context::Background(),
                   "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) "
                   "VALUES ('p1', 'P', 'p1', '2024-05-01', '2024-05-01')")
              .error());
      PLUVO_ASSERT_OK(db->Close());
    }
    if (!combined) upgrade::testing::CreateDatabaseFile(settings_, "settings", 3);
    const std::string settings = combined ? app_ : settings_;
    for (int round = 0; round < 2; ++round) {
      Result<std::shared_ptr<DatabaseResources>> opened = Open(app_, settings);
      PLUVO_ASSERT_OK(opened) << "round " << round << ": " << opened.error().Message();
      std::shared_ptr<DatabaseResources> r = *opened;
      EXPECT_EQ(Version(*r->workspace_db), kCurrentSchemaVersion);
      EXPECT_EQ(Role(*r->workspace_db), role);
      Result<std::string> name = r->workspace_db->Get<std::string>(
          Context::Background(), "SELECT name FROM projects WHERE id = 'p1'");
      EXPECT_TRUE(name.ok() && *name == "P") << (name.ok() ? *name : name.error().Message());
      PLUVO_EXPECT_OK(r->Close());
    }
  }
}

TEST_F(OpenTest, UpgradeFailureComesBackUnchangedAndHoldsNothing) {
  upgrade::testing::CreateDatabaseFile(app_, "workspace", 24);
  free_bytes_ = [](const std::string&) -> Result<uint64_t> { return uint64_t{1000}; };
  Result<std::shared_ptr<DatabaseResources>> opened = Open(app_, settings_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(),
            "automatic workspace upgrade paused; retry in the original workspace: not enough "
            "free disk space for database backup and rehearsal; original data preserved");
  EXPECT_EQ(log_.phases.back(), "preparing");
  ExpectReleased(app_);
  EXPECT_EQ(upgrade::testing::QueryInt(app_, "PRAGMA user_version"), 24);
}

// How often each file was opened, by anyone, while fn ran.
std::map<std::string, int> OpensDuring(const std::vector<std::string>& paths,
                                       const std::function<void()>& fn) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::map<int, std::string> watched;
  for (const std::string& path : paths) {
    watched[::inotify_add_watch(fd, path.c_str(), IN_OPEN)] = path;
  }
  fn();
  std::map<std::string, int> opens;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->mask & IN_OPEN) ++opens[watched[event->wd]];
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return opens;
}

// A file that needs no upgrade is connected to once: the open goes on on the connections
// the start-up check made, which have read its schema already.
TEST_F(OpenTest, FilesThatNeedNoUpgradeAreConnectedToOnce) {
  Result<std::shared_ptr<DatabaseResources>> created = Open(app_, settings_);
  PLUVO_ASSERT_OK(created);
  PLUVO_ASSERT_OK((*created)->Close());
  log_.phases.clear();

  std::shared_ptr<DatabaseResources> r;
  const std::map<std::string, int> opens = OpensDuring({app_, settings_}, [&] {
    Result<std::shared_ptr<DatabaseResources>> opened = Open(app_, settings_);
    PLUVO_ASSERT_OK(opened);
    r = *opened;
  });

  ASSERT_TRUE(r);
  EXPECT_EQ(opens, (std::map<std::string, int>{{app_, 1}, {settings_, 1}}));
  EXPECT_EQ(log_.phases, kOrdinaryOpen);
  EXPECT_EQ(Role(*r->workspace_db), "workspace");
  EXPECT_EQ(Role(*r->settings_db), "settings");
  PLUVO_EXPECT_OK(r->Close());
  ExpectReleased(app_);
  ExpectReleased(settings_);
}

TEST_F(OpenTest, OneFileUnderTwoNamesOpensOnePoolWithTheCombinedRole) {
  const std::string elsewhere = dir_.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::string settings;
    bool file_exists;  // a link names a file only once the file is there
  };
  const std::vector<Case> cases = {
      {"the same text", app_, false},
      {"a lexically different path", db_dir_ + "/./../db/app.db", false},
      {"a symbolic link in another directory", elsewhere + "/settings.db", true},
  };
  for (const Case& c : cases) {
    ResetFiles();
    fs::remove(elsewhere + "/settings.db");
    fs::create_symlink(app_, elsewhere + "/settings.db");
    if (c.file_exists) {
      Result<std::shared_ptr<DatabaseResources>> created = Open(app_, app_);
      PLUVO_ASSERT_OK(created);
      PLUVO_EXPECT_OK((*created)->Close());
    }
    // Twice: the combined schema is created or validated on the one handle each time.
    for (int round = 0; round < 2; ++round) {
      Result<std::shared_ptr<DatabaseResources>> opened = Open(app_, c.settings);
      PLUVO_ASSERT_OK(opened) << c.name << ": " << opened.error().Message();
      std::shared_ptr<DatabaseResources> r = *opened;
      EXPECT_EQ(r->settings_db, r->workspace_db) << c.name;
      EXPECT_EQ(r->pools().size(), 1u) << c.name;
      EXPECT_EQ(Role(*r->workspace_db), "combined") << c.name;
      PLUVO_EXPECT_OK(r->Close()) << c.name;
      ExpectReleased(app_);
    }
  }
}

TEST_F(OpenTest, EmptySettingsPathOpensOnlyTheWorkspace) {
  Result<std::shared_ptr<DatabaseResources>> opened = Open(app_, "");
  PLUVO_ASSERT_OK(opened);
  std::shared_ptr<DatabaseResources> r = *opened;
  ASSERT_TRUE(r->workspace_db);
  EXPECT_FALSE(r->settings_db);
  EXPECT_EQ(r->pools().size(), 1u);
  EXPECT_EQ(Role(*r->workspace_db), "workspace");
  SettingsRepositories settings = NewSettingsRepositories(r->settings_db, nullptr);
  EXPECT_FALSE(settings.db || settings.app_settings || settings.api_keys || settings.packs);
  EXPECT_TRUE(NewWorkspaceRepositories(r->workspace_db).workspace);
  PLUVO_EXPECT_OK(r->Close());
  EXPECT_FALSE(fs::exists(settings_));
}

// A database file that exists but is empty is what a full disk or a broken copy leaves, not
// a first start: the open refuses it by its path, before anything reads or writes it, and
// holds nothing. The other file of the pair, existing or not, changes nothing.
TEST_F(OpenTest, AnEmptyDatabaseFileIsRefusedAndKept) {
  struct Case {
    const char* name;
    std::string settings;  // the settings path of the open
    std::string empty;     // the file left empty
    bool other_exists;     // the other file was made by an earlier open
  };
  const std::vector<Case> cases = {
      {"the workspace database", settings_, app_, true},
      {"the workspace database of a first settings file", settings_, app_, false},
      {"the settings database", settings_, settings_, true},
      {"one file holding both", app_, app_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFiles();
    if (c.other_exists) {
      Result<std::shared_ptr<DatabaseResources>> created = Open(app_, c.settings);
      PLUVO_ASSERT_OK(created);
      PLUVO_ASSERT_OK((*created)->Close());
    }
    fs::remove(c.empty);
    { std::ofstream truncated(c.empty); }
    const auto before = fs::last_write_time(c.empty);

    Result<std::shared_ptr<DatabaseResources>> opened = Open(app_, c.settings);
    ASSERT_FALSE(opened.ok());
    const auto* empty = As<EmptyDatabaseFileError>(opened.error());
    ASSERT_NE(empty, nullptr) << opened.error().Message();
    EXPECT_EQ(empty->path, c.empty);
    EXPECT_NE(opened.error().Message().find(c.empty), std::string::npos);
    EXPECT_EQ(fs::file_size(c.empty), 0u);
    EXPECT_EQ(fs::last_write_time(c.empty), before);
    EXPECT_FALSE(fs::exists(c.empty + "-wal"));
    EXPECT_FALSE(fs::exists(c.empty + "-shm"));
    ExpectReleased(app_);
    if (c.settings != app_) ExpectReleased(settings_);
    if (!c.other_exists && c.settings != app_) {
      EXPECT_FALSE(fs::exists(settings_));
    }
  }
}

TEST_F(OpenTest, AtLeastOnePathIsRequired) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""}, {"  ", "\t\n"}};
  for (const auto& [workspace, settings] : cases) {
    Result<std::shared_ptr<DatabaseResources>> opened = Open(workspace, settings);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().Message(), "at least one database path is required");
  }
  EXPECT_TRUE(log_.phases.empty());
  EXPECT_TRUE(fs::is_empty(db_dir_));
}

TEST_F(OpenTest, ContextEndingAfterTheUpgradeReleasesEveryPoolAndLock) {
  struct Case {
    const char* name;
    std::string workspace;
    std::string wrapper;
  };
  const std::vector<Case> cases = {
      {"both files", app_, "opening workspace database resources: "},
      {"settings only", "", "opening settings database resources: "},
  };
  for (const Case& c : cases) {
    upgrade::testing::CreateDatabaseFile(app_, "workspace", kCurrentSchemaVersion);
    upgrade::testing::CreateDatabaseFile(settings_, "settings", kCurrentSchemaVersion);
    auto [ctx, cancel] = WithCancel(Context::Background());
    DatabaseOpenOptions options;
    options.progress = [&](const upgrade::MigrationProgress& p) {
      if (p.phase == "validated") cancel();
    };
    Result<std::shared_ptr<DatabaseResources>> opened =
        OpenDatabaseResourcesWithOptions(ctx, c.workspace, settings_, options);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_TRUE(Is(opened.error(), ErrCanceled())) << c.name << ": " << opened.error().Message();
    EXPECT_TRUE(strings::HasPrefix(opened.error().Message(), c.wrapper))
        << c.name << ": " << opened.error().Message();
    ExpectReleased(app_);
    ExpectReleased(settings_);

    // Nothing stands in the way of the next open in this process.
    log_.phases.clear();
    Result<std::shared_ptr<DatabaseResources>> again = Open(app_, settings_);
    PLUVO_ASSERT_OK(again) << c.name << ": " << again.error().Message();
    EXPECT_EQ(log_.phases.back(), "business-writes-allowed") << c.name;
    PLUVO_EXPECT_OK((*again)->Close());
    ResetFiles();
  }
}

// The settings file opens beside the workspace file. When no file may grow (a full disk),
// the workspace file cannot change to its journal mode: the open answers with the
// workspace's error, as it comes first, whether the settings file failed too (a new one
// cannot be made) or opened (an existing one only read); it holds nothing of either file,
// leaves no image being placed, and the next open completes both.
TEST_F(OpenTest, FilesThatCannotBeWrittenFailTheOpenWorkspaceFirstAndTheNextOpenCompletesThem) {
  struct Case {
    const char* name;
    bool settings_exists;
  };
  for (const Case& c : {Case{"new settings file", false}, Case{"existing settings file", true}}) {
    upgrade::testing::CreateDatabaseFile(app_, "workspace", kCurrentSchemaVersion);
    std::shared_ptr<sqldb::DB> reader;
    if (c.settings_exists) {
      Result<std::shared_ptr<DatabaseResources>> made = Open("", settings_);
      PLUVO_ASSERT_OK(made);
      PLUVO_ASSERT_OK((*made)->Close());
      // A reader of its own keeps the file's shared memory at its size, so that the open
      // beside the workspace's needs no file to grow and succeeds.
      reader = upgrade::testing::OpenPlain(settings_);
      PLUVO_ASSERT_OK(reader->Get<int64_t>(Context::Background(), "PRAGMA user_version"));
    }
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    Result<std::shared_ptr<DatabaseResources>> opened = Open(app_, settings_);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_TRUE(
        strings::HasPrefix(opened.error().Message(), "opening workspace database resources: "))
        << c.name << ": " << opened.error().Message();
    if (reader) {
      PLUVO_ASSERT_OK(reader->Close());
    }
    ExpectReleased(app_);
    ExpectReleased(settings_);
    for (const fs::directory_entry& entry : fs::directory_iterator(db_dir_)) {
      EXPECT_FALSE(strings::HasPrefix(entry.path().filename().string(), ".settings.db"))
          << c.name << ": " << entry.path();
    }

    Result<std::shared_ptr<DatabaseResources>> again = Open(app_, settings_);
    PLUVO_ASSERT_OK(again) << c.name;
    EXPECT_EQ(Version(*(*again)->settings_db), kCurrentSchemaVersion) << c.name;
    EXPECT_EQ(Role(*(*again)->settings_db), "settings") << c.name;
    EXPECT_EQ(upgrade::testing::QueryInt(app_, "SELECT COUNT(*) FROM library_revisions"), 3)
        << c.name;
    PLUVO_EXPECT_OK((*again)->Close());
    ResetFiles();
  }
}

}  // namespace
}  // namespace pluvo::repository::resources
