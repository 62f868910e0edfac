/*
 * Runs the sweeps and MatchDirectories on real files in a temporary directory. Each test builds a
 * tree, sweeps it with the fixture's rule and a cutoff, then compares the returned count and what
 * is left on disk, so a wrong removal and a wrong count both show.
 */
#include "packages/base/interrupted_writes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "packages/base/temp_names.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo {
namespace {

namespace fs = std::filesystem;

// Missing parent directories are made first, since ofstream creates none. The stream is a
// temporary, so the file is flushed and closed when the statement ends.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class InterruptedWritesTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) const { return dir_.Join(rel); }
  // The tests rely on this accepting .t-0001.tmp and refusing .t-notes.tmp.
  static bool Rule(std::string_view name) { return IsHexTempName(name, ".t-", 4, ".tmp"); }
  // A cutoff after everything the test wrote so far.
  static Time Later() { return Time::FromUnixNano(Time::Now().UnixNano() + 1000000000); }

  testsupport::TempDir dir_{"interrupted-writes"};
};

TEST_F(InterruptedWritesTest, RemovesOnlyOlderFilesOfTheRuleAndNeverALink) {
  WriteText(Path("d/.t-0001.tmp"), "partial");
  WriteText(Path("d/.t-0002.tmp"), "partial");
  WriteText(Path("d/target.json"), "{}");
  WriteText(Path("d/.t-notes.tmp"), "a user's");
  fs::create_directories(Path("d/.t-0003.tmp"));  // a directory of the name, in files mode
  WriteText(Path("elsewhere.txt"), "kept");
  // The link's name fits the rule, so its being a link is what must keep it.
  fs::create_symlink(Path("elsewhere.txt"), Path("d/.t-0004.tmp"));

  // Nothing written after the cutoff goes: a write in flight in another process.
  EXPECT_EQ(RemoveInterruptedWritesIn(Path("d"), Time::FromUnixNano(1), &Rule), 0);
  EXPECT_TRUE(fs::exists(Path("d/.t-0001.tmp")));

  // Of the six entries in d, two are regular files with a fitting name.
  EXPECT_EQ(RemoveInterruptedWritesIn(Path("d"), Later(), &Rule), 2);
  EXPECT_FALSE(fs::exists(Path("d/.t-0001.tmp")));
  EXPECT_FALSE(fs::exists(Path("d/.t-0002.tmp")));
  for (const char* kept : {"d/target.json", "d/.t-notes.tmp", "d/.t-0003.tmp", "elsewhere.txt"}) {
    EXPECT_TRUE(fs::exists(Path(kept))) << kept;
  }
  // is_symlink looks at the link itself, where exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(Path("d/.t-0004.tmp")));
  // A missing directory removes nothing.
  EXPECT_EQ(RemoveInterruptedWritesIn(Path("missing"), Later(), &Rule), 0);
}

TEST_F(InterruptedWritesTest, DirectoriesGoWithEverythingInThemAndFilesStay) {
  // The directory holds another with a file in it, so removing it takes a recursive call.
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

// With depth 2 the sweep reaches d/a/x and d/b/y. The files placed higher and lower fit the rule
// as well, so their level alone saves them.
TEST_F(InterruptedWritesTest, ADepthSearchesEachDirectoryThatFarDownAndNoOther) {
  WriteText(Path("d/.t-0001.tmp"), "above the depth");
  WriteText(Path("d/a/.t-0002.tmp"), "above the depth");
  WriteText(Path("d/a/x/.t-0003.tmp"), "partial");
  WriteText(Path("d/b/y/.t-0004.tmp"), "partial");
  WriteText(Path("d/b/y/z/.t-0005.tmp"), "below the depth");
  WriteText(Path("d/b/file"), "not a directory to search");
  // Through the link this file would lie two levels below d, and following it would raise the
  // count to 3.
  WriteText(Path("outside/w/.t-0006.tmp"), "reached only through a link");
  fs::create_directory_symlink(Path("outside"), Path("d/link"));
  EXPECT_EQ(RemoveInterruptedWritesIn(Path("d"), Later(), &Rule, TempEntryKind::kFiles, 2), 2);
  Result<ConfinedRoot> root = ConfinedRoot::Open(dir_.path());
  ASSERT_TRUE(root.ok());
  // d/a has no y, so that branch ends without a result.
  EXPECT_EQ(MatchDirectories(*root, {"d", "*", "y"}), std::vector<std::string>{"d/b/y"});
  // The vectors are compared in order, so this relies on the listing giving a before b.
  EXPECT_EQ(MatchDirectories(*root, {"d", "*"}),
            (std::vector<std::string>{"d/a", "d/b"}));  // neither the file nor the link

  EXPECT_FALSE(fs::exists(Path("d/a/x/.t-0003.tmp")));
  EXPECT_FALSE(fs::exists(Path("d/b/y/.t-0004.tmp")));
  for (const char* kept :
       {"d/.t-0001.tmp", "d/a/.t-0002.tmp", "d/b/y/z/.t-0005.tmp", "outside/w/.t-0006.tmp"}) {
    EXPECT_TRUE(fs::exists(Path(kept))) << kept;
  }
}

}  // namespace
}  // namespace pluvo
