/*
 * Compares CanonicalPath results with a small tree of real directories, files and links built for
 * each test. The cases cover existing and missing leaves, relative input, paths below a file and
 * links that form a loop.
 */
#include "services/server/internal/platform/fsutil/canonical_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"

namespace pluvo::platform::fsutil {
namespace {

namespace fs = std::filesystem;

class CanonicalPathTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    // The base class creates dir_, so it has to run before the tree is built.
    TempDirTest::SetUp();
    fs::create_directories(dir_ + "/real/ws");
    fs::create_directory_symlink(dir_ + "/real", dir_ + "/link");
    std::ofstream(dir_ + "/real/file") << "x";
    // The relative target is resolved from the directory of the link, so this reaches the file in
    // real.
    fs::create_symlink("real/file", dir_ + "/file-link");
  }
};

TEST_F(CanonicalPathTest, ResolvesTheExistingPartAndAppendsTheRest) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {dir_ + "/link/ws", dir_ + "/real/ws"},
      {dir_ + "/link/new.db", dir_ + "/real/new.db"},
      {dir_ + "/link/ws/a/b/c", dir_ + "/real/ws/a/b/c"},
      {dir_ + "//link/./ws/../ws/", dir_ + "/real/ws"},
      {dir_ + "/link/../link/x", dir_ + "/real/x"},  // ".." is lexical, before resolving
      {dir_ + "/file-link", dir_ + "/real/file"},
      {dir_ + "/missing/deeper", dir_ + "/missing/deeper"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalPath(c.in);
    PLUVO_ASSERT_OK(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(CanonicalPathTest, RelativePathsStartAtTheWorkingDirectory) {
  auto cwd = fs::current_path();
  fs::current_path(dir_ + "/link");
  auto got = CanonicalPath("ws/../later/x.json");
  // The working directory belongs to the whole process, so it is restored before an assertion can
  // leave the test early.
  fs::current_path(cwd);
  PLUVO_ASSERT_OK(got);
  // The working directory is already resolved by the system.
  EXPECT_EQ(*got, dir_ + "/real/later/x.json");
}

TEST_F(CanonicalPathTest, PathBelowAFileFails) {
  for (const std::string& in :
       {dir_ + "/link/file/x", dir_ + "/link/file/x/y", dir_ + "/file-link/x"}) {
    auto got = CanonicalPath(in);
    ASSERT_FALSE(got.ok()) << in;
    // Cuts the input at the first missing name, so link/file/x/y gives link/file. The message
    // holds the path as it was given, with its links unresolved.
    std::string deepest = in.substr(0, in.find("/x"));
    EXPECT_EQ(got.error().Message(), "path parent is not a directory: " + deepest);
  }
}

TEST_F(CanonicalPathTest, ResolutionFailureIsReturned) {
  fs::create_symlink("loop-b", dir_ + "/loop-a");
  fs::create_symlink("loop-a", dir_ + "/loop-b");
  // lstat does not follow the last element, so loop-a itself counts as existing and the error
  // comes from EvalSymlinks. With x below it, lstat has to follow the loop and fails with ELOOP.
  auto got = CanonicalPath(dir_ + "/loop-a");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "EvalSymlinks: too many links");
  // Below the loop even the inspection fails, and that failure is returned.
  auto below = CanonicalPath(dir_ + "/loop-a/x");
  ASSERT_FALSE(below.ok());
  EXPECT_TRUE(HasErrno(below.error(), ELOOP)) << below.error().Message();
}

}  // namespace
}  // namespace pluvo::platform::fsutil
