/*
 * Runs the copy, digest, free-space and rehearsal functions against real files in a temporary
 * directory that each test creates for itself. Free space is the exception: a fake probe supplies
 * the numbers, so the exact boundary can be tested whatever disk the tests run on. The rehearsal
 * test works on a real database file and then inspects the directory for leftovers.
 */
#include "services/server/internal/repository/upgrade/copies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/upgrade/upgrade_test_support.h"

namespace pluvo::repository::upgrade {
namespace {

namespace fs = std::filesystem;

TEST(CopyMigrationFileTest, DigestMatchesAndExistingDestinationIsKept) {
  sqldb::testing::TempDir dir;
  std::ofstream(dir.path() + "/src") << "hello";
  Context ctx = Context::Background();
  Result<std::string> digest = CopyMigrationFile(ctx, dir.path() + "/src", dir.path() + "/dst");
  PLUVO_ASSERT_OK(digest);
  // The literal is the SHA-256 of the five bytes written above, so it checks the hash
  // independently of this code. The next two lines show that the copy and the source both hash to
  // the value returned by the copying pass.
  EXPECT_EQ(*digest, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(*MigrationFileDigest(ctx, dir.path() + "/dst"), *digest);
  EXPECT_EQ(*MigrationFileDigest(ctx, dir.path() + "/src"), *digest);
  EXPECT_EQ(fs::status(dir.path() + "/dst").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // With a changed source, a second copy that overwrote the destination would alter its digest;
  // the old digest proves that the first copy survived.
  std::ofstream(dir.path() + "/src") << "changed";
  EXPECT_FALSE(CopyMigrationFile(ctx, dir.path() + "/src", dir.path() + "/dst").ok());
  EXPECT_EQ(*MigrationFileDigest(ctx, dir.path() + "/dst"), *digest);
}

TEST(CopyMigrationFileTest, CancelledContextStopsTheCopy) {
  sqldb::testing::TempDir dir;
  std::ofstream(dir.path() + "/src") << "hello";
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call means the check ahead of the first read stops the copy, so even a
  // five-byte file is enough to see it.
  cancel();
  Result<std::string> digest = CopyMigrationFile(ctx, dir.path() + "/src", dir.path() + "/dst");
  ASSERT_FALSE(digest.ok());
  EXPECT_TRUE(Is(digest.error(), ctx.Err()));
}

TEST(CheckMigrationFreeSpaceTest, BoundaryAndEveryDirectoryProbed) {
  sqldb::testing::TempDir dir;
  fs::create_directories(dir.path() + "/a");
  fs::create_directories(dir.path() + "/b");
  std::ofstream(dir.path() + "/a/app.db") << std::string(1000, 'x');
  // settings.db is never created. The check still succeeds because a version 0 entry is skipped
  // before its file is looked up, yet its directory is probed like the other.
  std::vector<MigrationEntry> entries = {
      {.path = dir.path() + "/a/app.db", .role = "workspace", .version = 24},
      {.path = dir.path() + "/b/settings.db", .role = "settings", .version = 0}};
  const uint64_t needed = 3 * 1000 + 16777216;
  const std::string refusal =
      "not enough free disk space for database backup and rehearsal; original data preserved";
  struct Case {
    uint64_t a, b;
    bool ok;
  };
  // Equality passes and a single missing byte refuses, in either directory, even though /b holds
  // only the version 0 entry.
  const Case cases[] = {{needed, needed, true},
                        {needed - 1, needed, false},
                        {needed, needed - 1, false},
                        {UINT64_MAX, UINT64_MAX, true}};
  for (const Case& c : cases) {
    std::vector<std::string> probed;
    FreeBytesProbe probe = [&](const std::string& d) -> Result<uint64_t> {
      probed.push_back(d);
      return d == dir.path() + "/a" ? c.a : c.b;
    };
    Error err = CheckMigrationFreeSpace(entries, probe);
    EXPECT_EQ(!err, c.ok) << c.a << " " << c.b;
    if (err) {
      EXPECT_EQ(err.Message(), refusal);
    }
    // Both directories are asked even when the first is already short of space.
    EXPECT_EQ(probed.size(), 2u);
  }
  FreeBytesProbe failing = [](const std::string&) -> Result<uint64_t> {
    return Error("probe failed");
  };
  EXPECT_EQ(CheckMigrationFreeSpace(entries, failing).Message(), "probe failed");
  PLUVO_EXPECT_OK(MigrationFreeBytes(dir.path()));
}

TEST(RehearseMigrationTest, VersionZeroDoesNothingFailureLeavesNoDirectory) {
  sqldb::testing::TempDir dir;
  Context ctx = Context::Background();
  // The version is left at its default of 0, so the call returns before touching the path or
  // making a directory.
  PLUVO_EXPECT_OK(RehearseMigration(ctx, dir.path(), {.path = "/x", .role = "settings"}));
  EXPECT_TRUE(fs::is_empty(dir.path()));

  testing::CreateDatabaseFile(dir.path() + "/0.db", "workspace", 24);
  // The wrong role fails the source check inside the rehearsal.
  MigrationEntry entry{.path = "/x", .role = "settings", .version = 24, .backup = "0.db"};
  // An Error converts to true when it holds a failure, so this line expects the rehearsal to fail.
  EXPECT_TRUE(RehearseMigration(ctx, dir.path(), entry));
  entry.role = "workspace";
  Error err = RehearseMigration(ctx, dir.path(), entry);
  PLUVO_EXPECT_OK(err);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  // One failed and one successful rehearsal have run by now, and neither left its directory
  // behind. The backup still reports version 24 below, which shows that the migration changed only
  // the copy.
  EXPECT_EQ(names, std::vector<std::string>{"0.db"});
  EXPECT_EQ(testing::QueryInt(dir.path() + "/0.db", "PRAGMA user_version"), 24);
}

}  // namespace
}  // namespace pluvo::repository::upgrade
