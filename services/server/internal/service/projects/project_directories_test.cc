// The path rules of project directories.
#include "services/server/internal/service/projects/project_directories.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::projects {
namespace {

using platform::fsutil::testutil::TempDirTest;
using platform::fsutil::testutil::WriteText;

// Pins the path rules as tables of cases, most of them pure text with no directories behind them.
// Containment and the already-resolved check are tried with clean and untidy spellings, so that
// both the quick comparison and the full resolution run. Only the directory existence test works
// on real files, in a temporary directory.
TEST(IsPathWithinTest, Cases) {
  struct Case {
    std::string path, root;
    bool want;
  };
  // Clean pairs take the textual comparison; a trailing slash, padding, "." or ".." on either side
  // forces full resolution. "/ws/trash/a/../../x" resolves to "/ws/x" and so falls outside, while
  // "..hidden" is an ordinary name.
  const std::vector<Case> cases = {
      {"/ws/trash", "/ws/trash", true},
      {"/ws/trash/", "/ws/trash", true},
      {"/ws/trash/a/b", "/ws/trash", true},
      {"/ws/trash/..hidden", "/ws/trash", true},
      {"/ws/trash/a/../../x", "/ws/trash", false},
      {"/ws/trash/..", "/ws/trash", false},
      {"/ws/trashcan", "/ws/trash", false},
      {"/ws", "/ws/trash", false},
      {"/other", "/ws/trash", false},
      {"/ws/trash", "/", true},
      {"/", "/", true},
      {"/", "/ws", false},
      {"/ws/trash", "/ws/trash/", true},
      {"/ws/trash", " /ws ", true},
      {"/ws/./trash", "/ws/trash", true},
      {"/ws//trash/x", "/ws/trash", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPathWithin(c.path, c.root), c.want) << c.path << " in " << c.root;
  }
}

// A path taken as already resolved must be exactly what resolving it gives.
TEST(ResolvedDirTest, AgreesWithResolvingEveryPath) {
  struct Case {
    std::string path;
    bool resolved;
  };
  // Names that merely start with dots are resolved; empty, "." and ".." elements are not. The last
  // case ends in an ideographic space, which shows that trimming goes beyond ASCII.
  const std::vector<Case> cases = {
      {"/", true},
      {"/ws/projects/p-1", true},
      {"/ws/..hidden/.x", true},
      {"/ws/夜市", true},
      {"/ws/", false},
      {"//ws", false},
      {"/ws//p", false},
      {"/ws/./p", false},
      {"/ws/p/.", false},
      {"/ws/../p", false},
      {"/ws/p/..", false},
      {" /ws", false},
      {"/ws ", false},
      {"/ws\t", false},
      {"ws/p", false},
      {"", false},
      {"~/ws", false},
      {"/ws\u3000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.path + "]");
    EXPECT_EQ(IsResolvedDir(c.path), c.resolved);
    // Holds for every case: the shortcut for resolved paths must give the same text as the
    // resolver.
    EXPECT_EQ(ResolvedDir(c.path), workspacepaths::ResolveWorkspaceDir(c.path));
    if (c.resolved) {
      EXPECT_EQ(workspacepaths::ResolveWorkspaceDir(c.path), c.path);
    }
  }
}

TEST(FallbackNameTest, Cases) {
  struct Case {
    std::string dir, want;
  };
  // Covers padding inside the last element and a relative path, then the inputs that leave no
  // usable name.
  const std::vector<Case> cases = {
      {"/videos/夜市", "夜市"}, {"/videos/ 夜市 /", "夜市"}, {"relative/dir", "dir"},
      {"/", "未命名项目"},      {"", "未命名项目"},          {"   ", "未命名项目"},
      {".", "未命名项目"},
  };
  for (const Case& c : cases) EXPECT_EQ(FallbackName(c.dir), c.want) << "[" << c.dir << "]";
}

TEST(DefaultDirectoryTest, CleansTheIdOrMakesOne) {
  EXPECT_EQ(DefaultDirectory("/ws/", " Night Market! "), "/ws/projects/Night-Market");
  // "***" cleans to nothing, so an id is made from the clock and only its shape can be checked.
  const std::string made = DefaultDirectory("/ws", "***");
  ASSERT_TRUE(strings::HasPrefix(made, "/ws/projects/project-")) << made;
  // The prefix "/ws/projects/project-" is 21 characters long, so the rest must be digits; the
  // assertion above ensures there are enough characters for substr.
  EXPECT_EQ(made.substr(21).find_first_not_of("0123456789"), std::string::npos) << made;
  EXPECT_EQ(TrashRoot("/ws/"), "/ws/.quorvel-pluvo/trash/projects");
}

class DirectoryExistsTest : public TempDirTest {};

TEST_F(DirectoryExistsTest, FollowsLinksAndRefusesFiles) {
  // Writing the file also brings "dir" into being, which the link and the checks below rely on.
  WriteText(Path("dir/file"), "x");
  ASSERT_EQ(::symlink(Path("dir").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(DirectoryExists(Path("dir")));
  // Padding and a trailing slash are resolved away before the directory is looked up.
  EXPECT_TRUE(DirectoryExists(" " + Path("dir/") + " "));
  EXPECT_TRUE(DirectoryExists(Path("link")));
  EXPECT_FALSE(DirectoryExists(Path("dir/file")));
  EXPECT_FALSE(DirectoryExists(Path("missing")));
  EXPECT_FALSE(DirectoryExists("  "));
}

}  // namespace
}  // namespace pluvo::service::projects
