/*
 * Runs ReadDirNames on real temporary directories, covering order, an empty directory and the two
 * ways opening fails here.
 */
#include "packages/base/dir_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ReadDirNamesTest, SortedNamesOfEveryKindOfEntry) {
  testsupport::TempDir dir;
  // The entries are created out of order, so the sorted result cannot merely echo the order of
  // creation.
  ASSERT_EQ(::mkdir(dir.Join("b-dir").c_str(), 0700), 0);
  std::ofstream(dir.Join("a.md")) << "x";
  std::ofstream(dir.Join("B.md")) << "x";
  std::ofstream(dir.Join(".hidden")) << "x";
  ASSERT_EQ(::symlink("a.md", dir.Join("c-link").c_str()), 0);

  Result<std::vector<std::string>> names = ReadDirNames(dir.path());
  PLUVO_ASSERT_OK(names);
  // Byte order: "." and upper case before lower case; no "." or ".." entries.
  EXPECT_THAT(*names, ElementsAre(".hidden", "B.md", "a.md", "b-dir", "c-link"));

  ASSERT_EQ(::mkdir(dir.Join("empty").c_str(), 0700), 0);
  names = ReadDirNames(dir.Join("empty"));
  PLUVO_ASSERT_OK(names);
  // An empty directory is a success with no names, not an error.
  EXPECT_THAT(*names, IsEmpty());
}

TEST(ReadDirNamesTest, FailsWithTheSystemErrorOfOpening) {
  testsupport::TempDir dir;
  Result<std::vector<std::string>> missing = ReadDirNames(dir.Join("gone"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The message carries the operation, the path and the system's reason, and the kind of failure
  // stays testable through IsNotExist.
  EXPECT_EQ(missing.error().Message(), "open " + dir.Join("gone") + ": no such file or directory");

  std::ofstream(dir.Join("file")) << "x";
  // The path exists but is no directory, so opendir itself fails with ENOTDIR.
  Result<std::vector<std::string>> file = ReadDirNames(dir.Join("file"));
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(HasErrno(file.error(), ENOTDIR));
}

}  // namespace
}  // namespace pluvo
