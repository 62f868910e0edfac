/*
 * Exercises the file operations against a real file system, each test in its own temporary
 * directory. Results are judged by what ends up on disk, read back through the standard library
 * and stat, and by the errors returned. Flushing itself is not observable here, so durability
 * after a crash is not covered.
 */
#include "packages/runtime/fsops/fsops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::runtime::fsops {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sorted because directory_iterator gives entries in no specified order, and the tests compare
// whole listings.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The umask belongs to the whole process, so the destructor restores the old value even when a
// failed ASSERT leaves the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FsopsWriteFile, ReplacesTargetWithExactModeAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  // This mask would cut 0644 down to 0600 and 0755 to 0700 if the mode were only passed to open,
  // so the loop proves that the exact bits are set afterwards.
  UmaskGuard mask(0077);
  const std::string target = dir.Join("state.json");
  std::ofstream(target) << "old";
  for (mode_t mode : {mode_t{0644}, mode_t{0600}, mode_t{0755}}) {
    SCOPED_TRACE(mode);
    // The mode is printed in decimal, so 0644 gives "new 420"; the contents differ on each pass
    // and a write that did nothing would be noticed.
    const std::string data = "new " + std::to_string(mode);
    PLUVO_ASSERT_OK(WriteFile(target, data, mode));
    EXPECT_EQ(ReadFile(target), data);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(FsopsWriteFile, FollowsLinkedDirectoryButFailsCleanlyWithoutOne) {
  testsupport::TempDir dir;
  fs::create_directory(dir.Join("real"));
  fs::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  PLUVO_ASSERT_OK(WriteFile(dir.Join("link/a.txt"), "x", 0600));
  EXPECT_EQ(ReadFile(dir.Join("real/a.txt")), "x");

  // The temporary belongs in the same missing directory, so its creation already fails; the
  // listing then shows that neither the directory nor a stray file was made.
  Error err = WriteFile(dir.Join("missing/a.txt"), "x", 0600);
  EXPECT_TRUE(err);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"link", "real"}));
}

TEST(FsopsRename, MovesBetweenDirectories) {
  testsupport::TempDir dir;
  fs::create_directory(dir.Join("a"));
  fs::create_directory(dir.Join("b"));
  std::ofstream(dir.Join("a/f")) << "data";
  PLUVO_ASSERT_OK(Rename(dir.Join("a/f"), dir.Join("b/g")));
  EXPECT_EQ(ReadFile(dir.Join("b/g")), "data");
  EXPECT_FALSE(fs::exists(dir.Join("a/f")));
  // The first rename took the source away, so repeating it must report an error.
  EXPECT_TRUE(Rename(dir.Join("a/f"), dir.Join("b/h")));
}

TEST(FsopsPlainPath, RefusesEveryLinkedComponent) {
  testsupport::TempDir temp;
  // The temporary directory itself may be reached through a link: work below its real path.
  const std::string root = fs::canonical(temp.path());
  fs::create_directories(root + "/real/sub");
  fs::create_directory_symlink(root + "/real", root + "/link");
  std::ofstream(root + "/real/file") << "x";
  fs::create_symlink(root + "/real/file", root + "/real/file-link");

  // For link/sub/missing the absent last element is passed over and link/sub is a real directory
  // when reached through the link, so the refusal names link itself. The file-link case shows that
  // links to files are refused as well as links to directories.
  struct Case {
    std::string path;
    std::string refused;  // empty: allowed
  } cases[] = {
      {root + "/real/sub", ""},
      {root + "/real/missing/deeper", ""},
      {root + "/link", root + "/link"},
      {root + "/link/sub/missing", root + "/link"},
      {root + "/real/file-link", root + "/real/file-link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = PlainPath(c.path);
    if (c.refused.empty()) {
      PLUVO_EXPECT_OK(err);
    } else {
      EXPECT_EQ(err.Message(), "path contains a symbolic link: " + c.refused);
    }
  }
}

TEST(FsopsCanonicalPath, ResolvesExistingPrefixAndKeepsMissingElements) {
  testsupport::TempDir temp;
  const std::string root = fs::canonical(temp.path());
  fs::create_directory(root + "/real");
  fs::create_directory_symlink(root + "/real", root + "/link");

  EXPECT_THAT(CanonicalPath(root + "/link"), testsupport::IsOkAndHolds(root + "/real"));
  EXPECT_THAT(CanonicalPath(root + "/link/x/y"), testsupport::IsOkAndHolds(root + "/real/x/y"));
  // The x and .. elements must cancel out although x does not exist, which leaves only y to append
  // to the resolved link.
  EXPECT_THAT(CanonicalPath(root + "/link/./x/../y"), testsupport::IsOkAndHolds(root + "/real/y"));
}

}  // namespace
}  // namespace pluvo::runtime::fsops
