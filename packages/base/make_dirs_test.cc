/*
 * Runs MkdirAll on a real temporary tree, from missing parents through existing directories and
 * links to plain files in the way.
 */
#include "packages/base/make_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo {
namespace {

namespace fs = std::filesystem;

TEST(MkdirAllTest, CreatesParentsKeepsExistingAndRefusesFiles) {
  testsupport::TempDir temp("mkdirall");
  const std::string dir = temp.path();

  PLUVO_ASSERT_OK(MkdirAll(dir + "/a/b/c/", 0700));
  EXPECT_TRUE(fs::is_directory(dir + "/a/b/c"));
  // The parents made on the way get the requested mode too, not just the last element.
  EXPECT_EQ(fs::status(dir + "/a/b").permissions() & fs::perms::group_all, fs::perms::none);
  PLUVO_EXPECT_OK(MkdirAll(dir + "/a/b", 0755));

  // Through a link to a directory is fine: the link is followed.
  fs::create_directory_symlink(dir + "/a", dir + "/link");
  PLUVO_EXPECT_OK(MkdirAll(dir + "/link/x", 0700));
  EXPECT_TRUE(fs::is_directory(dir + "/a/x"));

  std::ofstream(dir + "/file") << "x";
  // The file is the parent here: stat on file/sub fails, the recursion reaches file, finds no
  // directory and its ENOTDIR comes back unchanged.
  Error err = MkdirAll(dir + "/file/sub", 0700);
  EXPECT_TRUE(HasErrno(err, ENOTDIR)) << err.Message();
  Error self = MkdirAll(dir + "/file", 0700);
  EXPECT_EQ(self.Message(), "mkdir " + dir + "/file: not a directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pluvo
