#include "services/server/internal/platform/fsutil/interrupted_writes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "services/server/internal/platform/fsutil/fsutil_test_util.h"

namespace pluvo::platform::fsutil {
namespace {

namespace fs = std::filesystem;
using testutil::WriteText;

TEST(IsHexTempNameTest, OnlyTheExactFormMatches) {
  const struct {
    const char* name;
    bool match;
  } cases[] = {
      {".t-0a1b.tmp", true},   {".t-0A1B.tmp", false}, {".t-0a1.tmp", false},
      {".t-0a1bc.tmp", false}, {".t-0a1g.tmp", false}, {".t-0a1b.tmp~", false},
      {"x.t-0a1b.tmp", false}, {".t-0a1b", false},     {".t-.tmp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHexTempName(c.name, ".t-", 4, ".tmp"), c.match) << c.name;
  }
}

TEST(IsMkstempNameTest, OnlyTheExactFormMatches) {
  const struct {
    const char* name;
    bool match;
  } cases[] = {
      {".s-aZ09xY.json", true},  {".s-aZ09x.json", false},   {".s-aZ09xYz.json", false},
      {".s-aZ-9xY.json", false}, {".s-aZ09xY.json~", false}, {"x.s-aZ09xY.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMkstempName(c.name, ".s-", ".json"), c.match) << c.name;
  }
}

class InterruptedWritesTest : public testutil::TempDirTest {
 protected:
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
  fs::create_symlink(Path("elsewhere.txt"), Path("d/.t-0004.tmp"));

  // Nothing written after the cutoff goes: a write in flight in another process.
  EXPECT_EQ(RemoveInterruptedWritesIn(Path("d"), Time::FromUnixNano(1), &Rule), 0);
  EXPECT_TRUE(fs::exists(Path("d/.t-0001.tmp")));

  EXPECT_EQ(RemoveInterruptedWritesIn(Path("d"), Later(), &Rule), 2);
  EXPECT_FALSE(fs::exists(Path("d/.t-0001.tmp")));
  EXPECT_FALSE(fs::exists(Path("d/.t-0002.tmp")));
  for (const char* kept : {"d/target.json", "d/.t-notes.tmp", "d/.t-0003.tmp", "elsewhere.txt"}) {
    EXPECT_TRUE(fs::exists(Path(kept))) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(Path("d/.t-0004.tmp")));
  // A missing directory removes nothing.
  EXPECT_EQ(RemoveInterruptedWritesIn(Path("missing"), Later(), &Rule), 0);
}

TEST_F(InterruptedWritesTest, DirectoriesGoWithEverythingInThemAndFilesStay) {
  WriteText(Path("d/.t-00aa.tmp/inner/file"), "partial");
  WriteText(Path("d/.t-00bb.tmp"), "a file of the name");
  fs::create_directories(Path("real"));
  fs::create_directory_symlink(Path("real"), Path("d/.t-00cc.tmp"));
  EXPECT_EQ(RemoveInterruptedWritesIn(Path("d"), Later(), &Rule, TempEntryKind::kDirectories), 1);
  EXPECT_FALSE(fs::exists(Path("d/.t-00aa.tmp")));
  EXPECT_TRUE(fs::exists(Path("d/.t-00bb.tmp")));
  EXPECT_TRUE(fs::is_symlink(Path("d/.t-00cc.tmp")));
  EXPECT_TRUE(fs::exists(Path("real")));
}

}  // namespace
}  // namespace pluvo::platform::fsutil
