/*
 * Runs the sweep over real temporary directories, once for files and once for directories. Each
 * test mixes matching entries with near misses, then checks both the returned count and what is
 * left on disk.
 */
#include "services/server/internal/platform/fsutil/interrupted_writes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "packages/base/temp_names.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"

namespace pluvo::platform::fsutil {
namespace {

namespace fs = std::filesystem;
using testutil::WriteText;

class InterruptedWritesTest : public testutil::TempDirTest {
 protected:
  // Accepts .t-0001.tmp but not .t-notes.tmp, whose middle part is not four hexadecimal digits.
  static bool Rule(std::string_view name) { return IsHexTempName(name, ".t-", 4, ".tmp"); }
  // A cutoff after everything the test wrote so far.
  static Time Later() { return Time::FromUnixNano(Time::Now().UnixNano() + 1000000000); }
};

TEST_F(InterruptedWritesTest, RemovesOnlyOlderFilesOfTheRuleAndNeverALink) {
  WriteText(Path("d/.t-0001.tmp"), "partial");
  WriteText(Path("d/.t-0002.tmp"), "partial");
  WriteText(Path("d/target.json"), "{}");
  WriteText(Path("d/.t-notes.tmp"), "a user's");
  fs::create_directories(Path("d/.t-0003.tmp"));  // a directory of the name, in files mode
  WriteText(Path("elsewhere.txt"), "kept");
  // The link's name matches and its target is a regular file, so a check that followed it would
  // find it removable.
  fs::create_symlink(Path("elsewhere.txt"), Path("d/.t-0004.tmp"));

  // Nothing written after the cutoff goes: a write in flight in another process.
  EXPECT_EQ(RemoveInterruptedWritesIn(Path("d"), Time::FromUnixNano(1), &Rule), 0);
  // The cutoff of 1 ns after the epoch is older than both matching files, so neither goes.
  EXPECT_TRUE(fs::exists(Path("d/.t-0001.tmp")));

  // Of the six entries in d, two match by name, type and age. Two others fail on the name, one is
  // a directory and one a link.
  EXPECT_EQ(RemoveInterruptedWritesIn(Path("d"), Later(), &Rule), 2);
  EXPECT_FALSE(fs::exists(Path("d/.t-0001.tmp")));
  EXPECT_FALSE(fs::exists(Path("d/.t-0002.tmp")));
  for (const char* kept : {"d/target.json", "d/.t-notes.tmp", "d/.t-0003.tmp", "elsewhere.txt"}) {
    EXPECT_TRUE(fs::exists(Path(kept))) << kept;
  }
  // A plain exists would follow the link and report on elsewhere.txt.
  EXPECT_TRUE(fs::is_symlink(Path("d/.t-0004.tmp")));
  // A missing directory removes nothing.
  EXPECT_EQ(RemoveInterruptedWritesIn(Path("missing"), Later(), &Rule), 0);
}

TEST_F(InterruptedWritesTest, DirectoriesGoWithEverythingInThemAndFilesStay) {
  // The nested file makes the directory non-empty, so removing it has to be recursive.
  WriteText(Path("d/.t-00aa.tmp/inner/file"), "partial");
  WriteText(Path("d/.t-00bb.tmp"), "a file of the name");
  fs::create_directories(Path("real"));
  fs::create_directory_symlink(Path("real"), Path("d/.t-00cc.tmp"));
  EXPECT_EQ(RemoveInterruptedWritesIn(Path("d"), Later(), &Rule, TempEntryKind::kDirectories), 1);
  EXPECT_FALSE(fs::exists(Path("d/.t-00aa.tmp")));
  EXPECT_TRUE(fs::exists(Path("d/.t-00bb.tmp")));
  EXPECT_TRUE(fs::is_symlink(Path("d/.t-00cc.tmp")));
  // The link's target stays as well as the link.
  EXPECT_TRUE(fs::exists(Path("real")));
}

}  // namespace
}  // namespace pluvo::platform::fsutil
