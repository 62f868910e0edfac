/*
 * Checks the path functions against tables of inputs and expected results, then against real
 * directories and links. The lexical tables also test properties beyond the listed answers, such
 * as cleaning twice changing nothing and a relative path leading back to its target. The disk
 * tests build their layout under a temporary directory, and those that need relative paths switch
 * the process's working directory for a short stretch.
 */
#include "packages/base/filepath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::filepath {
namespace {

namespace fs = std::filesystem;

// Only whole elements count as "." or "..", so "..a/b.." passes unchanged, while "/../a/../../b"
// drops each climb above the root and ends as "/b".
TEST(FilepathTest, CleanTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a/../b", "../../b"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"//abc", "/abc"},
      {"a/b/c/../../d", "a/d"},
      {"..a/b..", "..a/b.."},
      {"abc/./../def", "def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // Clean is idempotent.
    EXPECT_EQ(Clean(Clean(c.in)), Clean(c.in)) << c.in;
  }
}

TEST(FilepathTest, JoinSplitDirBaseExt) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("", "", "a", "", "b"), "a/b");
  EXPECT_EQ(Join("", ""), "");
  // ".." cancels an element given by an earlier argument: "/root/../x" becomes "/x", so joining
  // alone does not confine a path to its root.
  EXPECT_EQ(Join("/root", "../x"), "/x");
  EXPECT_EQ(Join(std::string("/a/"), std::string_view("/b")), "/a/b");

  // Dir and Base differ on a trailing slash: for "/a/b/" Dir cuts after the last slash and gives
  // "/a/b", while Base strips it first and gives "b". For "x/.." the extension is ".", the text
  // from the last dot on.
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
    const char* ext;
    const char* split_dir;
  } cases[] = {
      {"", ".", ".", "", ""},
      {"/", "/", "/", "", "/"},
      {"///", "/", "/", "", "///"},
      {"a", ".", "a", "", ""},
      {"a/b.tar.gz", "a", "b.tar.gz", ".gz", "a/"},
      {"/a/b/", "/a/b", "b", "", "/a/b/"},
      {"a.d/b", "a.d", "b", "", "a.d/"},
      {".hidden", ".", ".hidden", ".hidden", ""},
      {"x/..", "x", "..", ".", "x/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
    auto [d, f] = Split(c.in);
    EXPECT_EQ(d, c.split_dir) << c.in;
    EXPECT_EQ(d + f, c.in) << c.in;
  }
}

// Elements are compared whole, so "/ab" and "/a" share only the root. A ".." in the base is fine
// where the target starts with it too, as in "../a" to "../b", and an error where it does not, as
// in "../a" to "b".
TEST(FilepathTest, RelTable) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/c", "c"},
      {"a/b", "a/c", "../c"},
      {"a/b/c", "a/d/e", "../../d/e"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/", "../.."},
      {"/", "/a", "a"},
      {".", "a/b", "a/b"},
      {"a", ".", ".."},
      {"../a", "../b", "../b"},
      {"/ab", "/a", "../a"},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
      {"..", "a", nullptr},
      {"../a", "b", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << c.base << " " << c.target << " gave " << *got;
      EXPECT_EQ(got.error().Message(),
                std::string("Rel: can't make ") + c.target + " relative to " + c.base);
      continue;
    }
    PLUVO_ASSERT_OK(got) << c.base << " " << c.target << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    // Joining back names the target.
    EXPECT_EQ(Join(c.base, *got), Clean(c.target)) << c.base << " " << c.target;
  }
}

// Every valid path in this table is also local, but not the reverse: "a/../b" stays inside yet
// holds "..", and "a/" ends in an empty element.
TEST(FilepathTest, LocalAndValidPaths) {
  struct Case {
    const char* path;
    bool local;
    bool valid;
  } cases[] = {
      {"", false, false},   {".", true, true},       {"a", true, true},
      {"a/b", true, true},  {"a/../b", true, false}, {"a/../../b", false, false},
      {"..", false, false}, {"../a", false, false},  {"..a", true, true},
      {"/a", false, false}, {"a//b", true, false},   {"a/", true, false},
      {"./a", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocal(c.path), c.local) << c.path;
    EXPECT_EQ(ValidPath(c.path), c.valid) << c.path;
  }
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/"));
}

class FilepathFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory itself may sit behind a link (as on some systems).
    dir_ = fs::canonical(temp_.path()).string();
  }
  testsupport::TempDir temp_{"filepath"};
  std::string dir_;
};

TEST_F(FilepathFsTest, AbsUsesWorkingDirectory) {
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto abs = Abs("x/../y");
  // The working directory belongs to the whole process and a failed ASSERT returns at once, so it
  // is put back before any check.
  fs::current_path(cwd);
  PLUVO_ASSERT_OK(abs);
  EXPECT_EQ(*abs, dir_ + "/y");
  EXPECT_EQ(*Abs("/a/./b/"), "/a/b");
}

TEST_F(FilepathFsTest, EvalSymlinksResolvesChains) {
  fs::create_directories(dir_ + "/real/sub");
  fs::create_directory_symlink("real", dir_ + "/rel");              // relative link
  fs::create_directory_symlink(dir_ + "/real/sub", dir_ + "/abs");  // absolute link
  fs::create_directory_symlink("../rel/sub", dir_ + "/real/up");    // link through a link
  std::ofstream(dir_ + "/real/sub/f").put('x');

  EXPECT_EQ(*EvalSymlinks(dir_ + "/rel/sub/f"), dir_ + "/real/sub/f");
  EXPECT_EQ(*EvalSymlinks(dir_ + "/abs"), dir_ + "/real/sub");
  // up reads "../rel/sub", taken from real: ".." leads back to dir_, rel turns into real, and
  // sub/f follows.
  EXPECT_EQ(*EvalSymlinks(dir_ + "/real/up/f"), dir_ + "/real/sub/f");
  EXPECT_EQ(*EvalSymlinks(dir_ + "/rel/sub/../sub/./f"), dir_ + "/real/sub/f");

  auto missing = EvalSymlinks(dir_ + "/rel/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos)
      << missing.error().Message();
  // f is a regular file with more path after it, which the walk itself reports before looking for
  // x.
  auto through_file = EvalSymlinks(dir_ + "/real/sub/f/x");
  ASSERT_FALSE(through_file.ok());
  EXPECT_NE(through_file.error().Message().find("not a directory"), std::string::npos);

  fs::create_symlink("loop2", dir_ + "/loop1");
  fs::create_symlink("loop1", dir_ + "/loop2");
  auto loop = EvalSymlinks(dir_ + "/loop1");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Message(), "EvalSymlinks: too many links");
}

TEST_F(FilepathFsTest, EvalSymlinksKeepsRelativePathsRelative) {
  fs::create_directories(dir_ + "/real");
  fs::create_directory_symlink("real", dir_ + "/link");
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto got = EvalSymlinks("link/./");
  // The lone element leaves "real/.." in the result until the final cleaning removes it.
  auto up = EvalSymlinks("real/../link");
  fs::current_path(cwd);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(*got, "real");
  PLUVO_ASSERT_OK(up);
  EXPECT_EQ(*up, "real");
}

}  // namespace
}  // namespace pluvo::filepath
