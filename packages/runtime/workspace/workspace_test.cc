/*
 * Runs the workspace code against real directories under a temporary folder and checks what it
 * returns and what it leaves on disk. The tests that open a workspace compare its paths, file
 * modes and error texts with expected values, some built from the canonical temporary path because
 * reported paths have their links resolved. An open workspace holds its root exclusively until
 * Close, so the order of Open and Close calls matters within a test. Path resolution is checked
 * apart from this, on plain strings with a fixed root.
 */
#include "packages/runtime/workspace/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::runtime::workspace {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing file fails a comparison
  // with non-empty text instead of stopping the test.
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // lstat reports on a link itself, not its target. The mask keeps the setuid, setgid and sticky
  // bits, so a comparison with 0700 rejects those too; 0 stands for a failed lookup.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WorkspaceOpen, ThroughALinkTheTreeUsesResolvedPaths) {
  testsupport::TempDir temp;
  // The temporary directory may itself lie behind a link, so it is resolved first; otherwise the
  // string comparisons below could fail on an equivalent path.
  const std::string real = fs::canonical(temp.path()).string() + "/real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, temp.Join("via-link"));

  auto ws = Workspace::Open(temp.Join("via-link"), "");
  PLUVO_ASSERT_OK(ws);
  EXPECT_EQ((*ws)->root(), real);
  EXPECT_EQ((*ws)->state(), real + "/state");
  EXPECT_EQ((*ws)->cache(), real + "/cache");
  EXPECT_EQ((*ws)->temporary(), real + "/tmp");
  EXPECT_EQ((*ws)->ProjectDir("p1"), real + "/projects/p1");
  EXPECT_EQ((*ws)->ProjectRelative("p1"), "projects/p1");
  EXPECT_EQ((*ws)->DataDir("p1"), real + "/data/p1");
  EXPECT_EQ((*ws)->DataRelative("p1"), "data/p1");
  EXPECT_EQ((*ws)->ProjectCacheDir("p1"), real + "/cache/projects/p1");
  for (const char* dir : {"state", "projects", "data", "engines", "cache", "tmp", "tmp/installs"}) {
    EXPECT_EQ(ModeOf(real + "/" + dir), 0700u) << dir;
  }
  EXPECT_EQ(ModeOf(real + "/state/runtime.lock"), 0600u);
  EXPECT_EQ(ReadFile(real + "/.gitignore"), "*\n!.gitignore\n");
  EXPECT_EQ(ModeOf(real + "/.gitignore"), 0600u);

  // A second Open, also within this process and by another path, waits for nothing.
  for (const std::string& path : {temp.Join("via-link"), real}) {
    // The first workspace is still open here. The message names the resolved root even when the
    // caller came through the link.
    auto second = Workspace::Open(path, "");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Message(), "runtime workspace is already in use: " + real);
    EXPECT_TRUE(Is(second.error(), ErrInUse()));
  }
  // The first Close frees the root for the Open below; a repeated Close must succeed as well.
  PLUVO_ASSERT_OK((*ws)->Close());
  PLUVO_EXPECT_OK((*ws)->Close());
  auto after = Workspace::Open(real, temp.Join("elsewhere-cache"));
  PLUVO_ASSERT_OK(after);
  EXPECT_EQ((*after)->cache(), fs::canonical(temp.path()).string() + "/elsewhere-cache");
}

TEST(WorkspaceOpen, ALinkedEntryFailsBeforeTheLockAndGitignoreStays) {
  for (const char* entry : {"state", "projects", "data", "engines"}) {
    SCOPED_TRACE(entry);
    testsupport::TempDir temp;
    const std::string root = fs::canonical(temp.path()).string() + "/rt";
    fs::create_directories(root);
    fs::create_directory(temp.Join("target"));
    fs::create_directory_symlink(temp.Join("target"), root + "/" + entry);
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before Open runs.
    std::ofstream(root + "/.gitignore") << "mine\n";

    auto ws = Workspace::Open(root, "");
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().Message(), "path contains a symbolic link: " + root + "/" + entry);
    // When the linked entry is state, a lock file created through the link would land in target.
    EXPECT_FALSE(fs::exists(temp.Join("target/runtime.lock")));
    EXPECT_FALSE(fs::exists(root + "/tmp"));

    // This removes the link and not its target. The same root then opens, so the failed attempt
    // kept no hold on it.
    fs::remove(root + "/" + entry);
    auto ok = Workspace::Open(root, "");
    PLUVO_ASSERT_OK(ok);
    EXPECT_EQ(ReadFile(root + "/.gitignore"), "mine\n");
  }
  EXPECT_EQ(Workspace::Open("", "").error().Message(), "workspace directory is required");
}

// A parent step is allowed as long as the result stays below the root: projects/../data/a goes
// down one, up one and ends in data/a, while projects/../../x goes down one and up two, which
// leaves the root.
TEST(WorkspaceResolveBelow, StoredPathsStayBelowTheRoot) {
  struct Case {
    std::string stored;
    std::string want;  // an error text, or the path below /rt
    bool ok;
  } cases[] = {
      {"projects/a", "/rt/projects/a", true},
      {"projects/../data/a", "/rt/data/a", true},
      {"projects//a/./", "/rt/projects/a", true},
      {"", "/rt", true},
      {".", "/rt", true},
      {"/etc", "stored path must be relative", false},
      {"../x", "stored path escapes its workspace root", false},
      {"projects/../../x", "stored path escapes its workspace root", false},
      {"..", "stored path escapes its workspace root", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Result<std::string> got = ResolveBelow("/rt", c.stored);
    if (c.ok) {
      EXPECT_THAT(got, testsupport::IsOkAndHolds(c.want));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(WorkspaceCleanSourceStaging, RemovesOnlyStagingWithoutAPreviousProject) {
  testsupport::TempDir temp;
  auto ws = Workspace::Open(temp.Join("rt"), "");
  PLUVO_ASSERT_OK(ws);
  const std::string installs = (*ws)->temporary() + "/installs";
  // The one entry to be removed: digits after the prefix, a real directory, and no
  // previous-project inside, however deep its contents.
  fs::create_directories(installs + "/source-123/deep/er");
  fs::create_directories(installs + "/source-7/previous-project");
  fs::create_directories(installs + "/source-8");
  // An entry named previous-project protects its directory even when it is a plain file.
  std::ofstream(installs + "/source-8/previous-project") << "file";
  fs::create_directories(installs + "/source-abc");
  fs::create_directories(installs + "/source-");
  std::ofstream(installs + "/source-99") << "a plain file";
  fs::create_directories(temp.Join("outside"));
  // The name fits the pattern, but a link must stay, and so must the directory it points to.
  fs::create_directory_symlink(temp.Join("outside"), installs + "/source-5");

  PLUVO_ASSERT_OK((*ws)->CleanSourceStaging());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(installs)) left.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"source-", "source-5", "source-7", "source-8",
                                            "source-99", "source-abc"}));
  EXPECT_TRUE(fs::exists(temp.Join("outside")));
}

}  // namespace
}  // namespace pluvo::runtime::workspace
