/*
 * Checks on the real file system that a TempDir makes its own directory and that its destructor
 * removes the whole tree. Each test copies the path out of an inner scope, lets the scope end,
 * then looks at what is left on disk.
 */
#include "packages/base/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pluvo::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, FreshPrivateDirectoriesRemovedWithTheirContents) {
  std::string kept;
  {
    TempDir a("cache");
    TempDir b("cache");
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(fs::path(a.path()).filename().string().rfind("cache-", 0), 0u) << a.path();
    ASSERT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    struct stat st {};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(a.Join("x/y.db"), a.path() + "/x/y.db");

    fs::create_directories(a.Join("deep/er"));
    std::ofstream(a.Join("deep/er/file")) << "data";
    // A directory the test locked itself out of is removed too.
    fs::create_directories(a.Join("locked/inner"));
    std::ofstream(a.Join("locked/inner/file")) << "data";
    // The inner directory is locked first: once the outer one has no permissions, an ordinary user
    // can't reach inner by path.
    fs::permissions(a.Join("locked/inner"), fs::perms::none);
    fs::permissions(a.Join("locked"), fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, LinksOutOfTheDirectoryAreRemovedNotFollowed) {
  // Declared outside the inner scope, so the link's target still exists when the last check looks
  // for the file in it.
  TempDir outside;
  std::ofstream(outside.Join("keep")) << "keep";
  std::string gone;
  {
    TempDir dir;
    gone = dir.path();
    fs::create_directory_symlink(outside.path(), dir.Join("link"));
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(outside.Join("keep")));
}

}  // namespace
}  // namespace pluvo::testsupport
