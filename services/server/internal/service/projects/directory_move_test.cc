// Moving directories with real trees: refusals that touch nothing, the copy-then-remove
// path a move to another device takes (the rename made to fail with EXDEV through the
// test hook), and the classification of busy and refused renames.
#include "services/server/internal/service/projects/directory_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"

namespace pluvo::service::projects {
namespace {

using platform::fsutil::testutil::ModeOf;
using platform::fsutil::testutil::Slurp;
using platform::fsutil::testutil::TempDirTest;
using platform::fsutil::testutil::WriteText;

// Uses lstat, so a link counts as present even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every rename reports that source and target lie on different devices.
internal::DirectoryMoveHooks CrossDevice() {
  // Only rename is set. remove_all stays empty, so the source is removed by the real code unless a
  // test adds a hook of its own.
  return {.rename = [](const std::string&, const std::string&) { return EXDEV; }};
}

class MoveDirectoryTest : public TempDirTest {
 protected:
  // A project-like tree with a nested directory of its own mode, a relative link, an
  // executable file and a named pipe.
  void MakeTree(const std::string& root) {
    WriteText(root + "/project.media.json", "{\"name\":\"夜市\"}");
    WriteText(root + "/work/episodes/01.md", "# 第一集\n");
    // 0750 differs from the 0755 the copy uses for parent directories it has to create, so finding
    // it at the target shows that the mode came from the source.
    ASSERT_EQ(::chmod((root + "/work/episodes").c_str(), 0750), 0);
    WriteText(root + "/tools/run.sh", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((root + "/tools/run.sh").c_str(), 0755), 0);
    // The text is relative to the root of the tree, so the link still resolves after the whole
    // tree has moved.
    ASSERT_EQ(::symlink("work/episodes/01.md", (root + "/latest.md").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  }
};

// No hooks are installed, so this goes through the real rename inside one temporary directory.
TEST_F(MoveDirectoryTest, RenamesOnOneDevice) {
  MakeTree(Path("src"));
  Error err = MoveDirectory(Path("src"), Path("dst"));
  PLUVO_ASSERT_OK(err);
  EXPECT_FALSE(Exists(Path("src")));
  EXPECT_EQ(Slurp(Path("dst/work/episodes/01.md")), "# 第一集\n");
}

TEST_F(MoveDirectoryTest, RefusesNestedOrEqualPathsAndTouchesNothing) {
  MakeTree(Path("a"));
  struct Case {
    std::string source, target;
  };
  // Covers equal paths, a target below the source, the same hidden behind "..", and a source one
  // or more levels below the target. "a/../a/deeper/x" is caught only because paths are resolved
  // before they are compared.
  const std::vector<Case> cases = {
      {Path("a"), Path("a")},
      {Path("a"), Path("a/sub")},
      {Path("a"), Path("a/../a/deeper/x")},
      {Path("a/work"), Path("a")},
      {Path("a/work/episodes"), dir_},
  };
  for (const Case& c : cases) {
    Error err = MoveDirectory(c.source, c.target);
    ASSERT_TRUE(err) << c.source << " -> " << c.target;
    EXPECT_TRUE(strings::HasPrefix(err.Message(), "cannot move directory ")) << err.Message();
    EXPECT_TRUE(strings::Contains(err.Message(), " into ")) << err.Message();
  }
  EXPECT_EQ(MoveDirectory(Path("a"), Path("a")).Message(),
            "cannot move directory " + Path("a") + " into " + Path("a"));
  EXPECT_EQ(MoveDirectory(" ", Path("b")).Message(), "source and target are required");
  EXPECT_EQ(MoveDirectory(Path("a"), "").Message(), "source and target are required");
  // The refusals come before the rename, so the tree still has its content and no target was made.
  EXPECT_EQ(Slurp(Path("a/work/episodes/01.md")), "# 第一集\n");
  EXPECT_FALSE(Exists(Path("a/sub")));
}

TEST_F(MoveDirectoryTest, AcrossDevicesCopiesThenRemovesTheSource) {
  MakeTree(Path("src"));
  internal::ScopedDirectoryMoveHooksForTesting hooks(CrossDevice());
  // other-volume does not exist yet. The copy has to create the missing parent as well as dst.
  Error err = MoveDirectory(Path("src"), Path("other-volume/dst"));
  PLUVO_ASSERT_OK(err);
  EXPECT_FALSE(Exists(Path("src")));

  const std::string dst = Path("other-volume/dst");
  EXPECT_EQ(Slurp(dst + "/project.media.json"), "{\"name\":\"夜市\"}");
  EXPECT_EQ(Slurp(dst + "/work/episodes/01.md"), "# 第一集\n");
  EXPECT_EQ(ModeOf(dst + "/work/episodes"), 0750u);
  EXPECT_EQ(ModeOf(dst + "/tools/run.sh"), 0755u);
  // The link is recreated with its own text, not followed.
  char text[256] = {};
  // readlink writes no terminator. The zeroed buffer and the byte held back leave one for the
  // string comparison.
  ASSERT_GT(::readlink((dst + "/latest.md").c_str(), text, sizeof(text) - 1), 0);
  EXPECT_STREQ(text, "work/episodes/01.md");
  // Special files have no content to carry over.
  EXPECT_FALSE(Exists(dst + "/pipe"));
}

TEST_F(MoveDirectoryTest, CopyFailureLeavesTheSourceComplete) {
  MakeTree(Path("src"));
  // The target exists before the move. The EXDEV hook is needed to reach the copy's own check,
  // since a real rename onto a non-empty directory would fail earlier with a different message.
  WriteText(Path("dst/already.txt"), "there");
  internal::ScopedDirectoryMoveHooksForTesting hooks(CrossDevice());
  Error err = MoveDirectory(Path("src"), Path("dst"));
  EXPECT_EQ(err.Message(),
            "copying directory to " + Path("dst") + ": target already exists: " + Path("dst"));
  EXPECT_EQ(Slurp(Path("src/work/episodes/01.md")), "# 第一集\n");
  EXPECT_EQ(Slurp(Path("dst/already.txt")), "there");
}

TEST_F(MoveDirectoryTest, RemovalFailureKeepsBothTreesAndNamesThem) {
  MakeTree(Path("src"));
  internal::DirectoryMoveHooks hooks_in = CrossDevice();
  // Fails without deleting anything, so after the real copy both trees are complete and can be
  // compared.
  hooks_in.remove_all = [](const std::string&) { return EIO; };
  internal::ScopedDirectoryMoveHooksForTesting hooks(hooks_in);
  Error err = MoveDirectory(Path("src"), Path("dst"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(strings::HasPrefix(err.Message(), "removing original directory " + Path("src") +
                                                    " (complete copy retained at " + Path("dst") +
                                                    "): "))
      << err.Message();
  // The errno must stay findable beneath the long message that names both trees.
  EXPECT_TRUE(HasErrno(err, EIO));
  EXPECT_EQ(Slurp(Path("src/work/episodes/01.md")), "# 第一集\n");
  EXPECT_EQ(Slurp(Path("dst/work/episodes/01.md")), "# 第一集\n");
}

// Runs one rename error after another against the same tree, which works because a failed rename
// leaves the source in place. ENOSPC is the counterexample that must match neither sentinel.
TEST_F(MoveDirectoryTest, ClassifiesRenameFailures) {
  struct Case {
    int code;
    const Error* sentinel;  // nullptr: neither
  };
  const std::vector<Case> cases = {
      {EBUSY, &domain::ErrProjectDirectoryInUse},
      {EACCES, &domain::ErrProjectDirectoryMoveDenied},
      {EPERM, &domain::ErrProjectDirectoryMoveDenied},
      {ENOSPC, nullptr},
  };
  MakeTree(Path("src"));
  for (const Case& c : cases) {
    // Lives for one round of the loop, so each case starts from the previous hooks again.
    // Capturing c by reference is fine because the hook ends before c does.
    internal::ScopedDirectoryMoveHooksForTesting hooks(
        {.rename = [&](const std::string&, const std::string&) { return c.code; }});
    Error err = MoveDirectory(Path("src"), Path("dst"));
    ASSERT_TRUE(err) << c.code;
    EXPECT_TRUE(HasErrno(err, c.code)) << err.Message();
    const std::string prefix = "moving directory to " + Path("dst") + ": ";
    ASSERT_TRUE(strings::HasPrefix(err.Message(), prefix)) << err.Message();
    const std::string rest = err.Message().substr(prefix.size());
    // Without a sentinel the rename error must follow the prefix directly. The cases with a
    // sentinel are checked further down, where its text comes first.
    EXPECT_TRUE(strings::HasPrefix(rest, "rename " + Path("src") + " " + Path("dst")) ||
                c.sentinel != nullptr)
        << rest;
    for (const Error* sentinel :
         {&domain::ErrProjectDirectoryInUse, &domain::ErrProjectDirectoryMoveDenied}) {
      // Compares addresses to know which answer to expect: for EBUSY the in-use sentinel must
      // match and the denied one must not, and for ENOSPC both must be absent.
      EXPECT_EQ(Is(err, *sentinel), sentinel == c.sentinel) << err.Message();
    }
    if (c.sentinel != nullptr) {
      // The sentinel's text, a line break, then the failure's.
      EXPECT_TRUE(strings::HasPrefix(rest, c.sentinel->Message() + "\nrename ")) << rest;
    }
  }
  // After four failed moves the source is still there.
  EXPECT_TRUE(Exists(Path("src/project.media.json")));
}

}  // namespace
}  // namespace pluvo::service::projects
