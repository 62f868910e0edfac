/*
 * Runs BackupWorkspace against a real workspace database in a temporary directory. SetUp opens the
 * databases and stores 40 known rows, and the tests then ask for copies under the backups
 * directory. Where a test gets as far as the space check, a probe answers for the free bytes, so
 * the outcome depends on numbers the test picks and not on the disk. Results are judged from
 * outside: by the file and its mode, by the error returned, or by opening the copy and counting
 * its rows.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/resources/database_resources.h"
#include "services/server/internal/repository/resources/resources_test_support.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::repository::resources {
namespace {

namespace fs = std::filesystem;

// Must stay equal to kBackupHeadroomBytes in workspace_backup.cc, which its unnamed namespace
// hides from here. 64 << 20 is 67,108,864 bytes; if the two differ, either the "exactly enough" or
// the "one byte short" case below fails.
constexpr uint64_t kHeadroom = 64ull << 20;

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.path() + "/db/app.db";
    backups_ = dir_.path() + "/backups";
    fs::create_directories(backups_);
    Result<std::shared_ptr<DatabaseResources>> opened =
        OpenDatabaseResourcesWithOptions(ctx_, app_, dir_.path() + "/db/settings.db", {});
    PLUVO_ASSERT_OK(opened);
    resources_ = *opened;
    // The later tests expect exactly these 40 rows in a copy, so a change of this count has to be
    // made there too.
    for (int i = 0; i < 40; ++i) {
      PLUVO_ASSERT_OK(resources_->workspace_db
                          ->Exec(ctx_,
                                 "INSERT INTO library_revisions(scope, revision) VALUES (?, ?)",
                                 Sprintf("scope-%d", i), int64_t{i})
                          .error());
    }
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, and resources_ is still null when
    // the open failed.
    if (resources_) {
      PLUVO_EXPECT_OK(resources_->Close());
    }
  }

  // The same product of page count and page size that BackupWorkspace takes, so a test can place
  // its free space exactly on the limit. Writing rows can change it, so it has to be read after
  // the last write.
  uint64_t DatabaseBytes() {
    auto pages = resources_->workspace_db->Get<int64_t>(ctx_, "PRAGMA page_count");
    auto size = resources_->workspace_db->Get<int64_t>(ctx_, "PRAGMA page_size");
    EXPECT_TRUE(pages.ok() && size.ok());
    return static_cast<uint64_t>(*pages) * static_cast<uint64_t>(*size);
  }
  // The lambda keeps the pointer and not a copy of the string, so asked must outlive the probe.
  static upgrade::FreeBytesProbe Offering(uint64_t bytes, std::string* asked = nullptr) {
    return [bytes, asked](const std::string& dir) -> Result<uint64_t> {
      if (asked != nullptr) *asked = dir;
      return bytes;
    };
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::string app_, backups_;
  std::shared_ptr<DatabaseResources> resources_;
};

TEST_F(BackupTest, CopyIsPrivateCompleteAndOpensAsAWorkspace) {
  const std::string destination = backups_ + "/app-copy.db";
  std::string asked;
  // The probe offers the least that is accepted with a reserve of 0. For 100 pages of 4096 bytes
  // that would be 2 * 409,600 + 67,108,864 = 67,928,064 bytes.
  PLUVO_ASSERT_OK(resources_->BackupWorkspace(ctx_, destination, 0,
                                              Offering(2 * DatabaseBytes() + kHeadroom, &asked)));
  EXPECT_EQ(asked, backups_);
  struct stat st;
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  // The mask drops the file type bits. The mode comes from the file created before VACUUM INTO
  // runs.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The workspace stays usable beside its copy.
  PLUVO_ASSERT_OK(resources_->workspace_db
                      ->Exec(ctx_, "INSERT INTO library_revisions(scope, revision) VALUES ('x', 1)")
                      .error());

  Result<std::shared_ptr<sqldb::DB>> copy = OpenSQLite(ctx_, destination);
  PLUVO_ASSERT_OK(copy);
  // The copy already carries the current version, so this call validates its structure and role
  // and creates nothing.
  PLUVO_EXPECT_OK(EnsureWorkspaceSchema(ctx_, **copy));
  Result<int64_t> rows = (*copy)->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM library_revisions");
  PLUVO_ASSERT_OK(rows);
  // Row 'x' went into the source after the copy was made, so 41 here would mean that the two share
  // a file.
  EXPECT_EQ(*rows, 40);
  PLUVO_EXPECT_OK((*copy)->Close());
}

// A relative destination that reads like a URI names a file like any other path: the copy
// is written into the file that was created for it, never to wherever the URI points.
TEST_F(BackupTest, RelativeDestinationIsTheFileItNames) {
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(backups_.c_str()), 0);
  // Relative names resolve against the working directory of the whole process. The destructor
  // moves back even when an ASSERT leaves the test early.
  struct Restore {
    const char* dir;
    ~Restore() { EXPECT_EQ(::chdir(dir), 0); }
  } restore{previous};

  for (const std::string name : {"plain.db", "file:memory.db?mode=memory", "file:other.db"}) {
    PLUVO_ASSERT_OK(resources_->BackupWorkspace(ctx_, name, 0, Offering(~uint64_t{0}))) << name;
    Result<std::shared_ptr<sqldb::DB>> copy = OpenSQLite(ctx_, backups_ + "/./" + name);
    PLUVO_ASSERT_OK(copy) << name << ": " << copy.error().Message();
    Result<int64_t> rows = (*copy)->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM library_revisions");
    EXPECT_TRUE(rows.ok() && *rows == 40) << name << ": the copy is not in the named file";
    PLUVO_EXPECT_OK((*copy)->Close());
  }
  // Read as a URI, "file:other.db" would have named this file.
  EXPECT_FALSE(fs::exists(backups_ + "/other.db"));
}

TEST_F(BackupTest, SpaceRuleCountsTwiceTheDatabaseTheReserveAndTheHeadroom) {
  const uint64_t reserve = 12345;
  const uint64_t need = 2 * DatabaseBytes() + reserve + kHeadroom;
  struct Case {
    const char* name;
    uint64_t free;
    bool ok;
  };
  // Each refused amount is one that a wrong formula would accept: one byte too few, the reserve
  // forgotten, or the database counted once.
  const std::vector<Case> cases = {
      {"one byte short", need - 1, false},
      {"without the reserve", need - reserve, false},
      {"the database only once", need - DatabaseBytes(), false},
      {"exactly enough", need, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string destination = Sprintf("%s/copy-%d.db", backups_, n++);
    Error err = resources_->BackupWorkspace(ctx_, destination, reserve, Offering(c.free));
    if (c.ok) {
      PLUVO_EXPECT_OK(err) << c.name << ": " << err.Message();
      EXPECT_TRUE(fs::exists(destination)) << c.name;
    } else {
      EXPECT_EQ(err.Message(), "insufficient space for library upgrade backup") << c.name;
      EXPECT_FALSE(fs::exists(destination)) << c.name;
    }
  }
}

TEST_F(BackupTest, DestinationMustBeAbsentAndIsLeftUntouched) {
  const std::string file = backups_ + "/taken.db";
  std::ofstream(file) << "keep me";
  const std::string link = backups_ + "/dangling.db";
  // The link points at nothing, so a check that followed it would report the destination as
  // absent; lstat sees the link itself.
  fs::create_symlink(backups_ + "/nowhere.db", link);
  const std::string directory = backups_ + "/dir.db";
  fs::create_directories(directory);
  for (const std::string& destination : {file, link, directory}) {
    Error err = resources_->BackupWorkspace(ctx_, destination, 0, Offering(~uint64_t{0}));
    EXPECT_EQ(err.Message(), "backup destination must be absent: " + destination);
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_FALSE(fs::exists(backups_ + "/nowhere.db"));
}

TEST_F(BackupTest, UnavailableWithoutAWorkspaceOrWithANegativeReserve) {
  // No probe is needed, because a negative reserve is refused before space is measured.
  EXPECT_EQ(resources_->BackupWorkspace(ctx_, backups_ + "/a.db", -1).Message(),
            "workspace backup unavailable");

  const std::string settings_only = dir_.path() + "/other/settings.db";
  Result<std::shared_ptr<DatabaseResources>> opened =
      OpenDatabaseResourcesWithOptions(ctx_, "", settings_only, {});
  PLUVO_ASSERT_OK(opened);
  EXPECT_EQ((*opened)->BackupWorkspace(ctx_, backups_ + "/b.db", 0).Message(),
            "workspace backup unavailable");
  PLUVO_EXPECT_OK((*opened)->Close());
  EXPECT_TRUE(fs::is_empty(backups_));
}

TEST_F(BackupTest, FailedCopyLeavesNoFileBehind) {
  // The copy fails after its file was made: the context ends once the space was measured.
  auto [ctx, cancel] = WithCancel(ctx_);
  upgrade::FreeBytesProbe probe = [&](const std::string&) -> Result<uint64_t> {
    cancel();
    return ~uint64_t{0};
  };
  const std::string destination = backups_ + "/late.db";
  Error err = resources_->BackupWorkspace(ctx, destination, 0, probe);
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
  EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
}  // namespace pluvo::repository::resources
