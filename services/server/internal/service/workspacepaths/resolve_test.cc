/*
 * Tests the resolver at two levels. The directory tests pass a map as the environment, so their
 * results depend only on that map and the current directory. The ResolveWorkspacePaths tests lay
 * out real files, directories and links, then compare roots or error messages. Messages are
 * matched exactly or by prefix, so new wording in the resolver or in OwnedPath must be carried
 * over here.
 */
#include "services/server/internal/service/workspacepaths/resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "packages/base/filepath.h"
#include "packages/base/testing/map_env.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"

namespace pluvo::service::workspacepaths {
namespace {

namespace testutil = platform::fsutil::testutil;

using testutil::TempDirTest;
using testutil::WriteText;

using testsupport::MapLookup;

// Relative inputs resolve against wherever the test process runs, so expected values are built
// from this and not written out.
std::string Cwd() { return std::filesystem::current_path().string(); }

TEST(DefaultUserDataDirTest, FollowsTheXDGConfigDirectory) {
  EXPECT_EQ(DefaultUserDataDir(MapLookup({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}})),
            "/x/cfg/quorvel-pluvo");
  EXPECT_EQ(DefaultUserDataDir(MapLookup({{"HOME", "/home/u"}})), "/home/u/.config/quorvel-pluvo");
  // A relative XDG directory is invalid and ignored.
  EXPECT_EQ(DefaultUserDataDir(MapLookup({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}})),
            "/home/u/.config/quorvel-pluvo");
  // A blank HOME counts as missing, so the search goes on to the current directory.
  EXPECT_EQ(DefaultUserDataDir(MapLookup({{"HOME", "  "}})), Cwd() + "/.quorvel-pluvo");
  EXPECT_EQ(DefaultUserDataDir(MapLookup({})), Cwd() + "/.quorvel-pluvo");
}

TEST(ResolveWorkspaceDirTest, Cases) {
  EnvLookup env = MapLookup({{"HOME", "/home/u"}});
  // White space goes first, so " \t " is treated as blank and gives the default workspace. The
  // tilde counts only alone or before a slash: "~/shows/../studio" ends as "/home/u/studio", while
  // "~other/x" lands below the current directory.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/home/u/.config/quorvel-pluvo/workspace-v2"},
      {" \t ", "/home/u/.config/quorvel-pluvo/workspace-v2"},
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"~/shows/../studio", "/home/u/studio"},
      {"~other/x", Cwd() + "/~other/x"},
      {"rel/./dir//", Cwd() + "/rel/dir"},
      {"/abs/a/../b/", "/abs/b"},
      {"  /abs/trimmed  ", "/abs/trimmed"},
  };
  for (const auto& [configured, want] : cases) {
    EXPECT_EQ(ResolveWorkspaceDir(configured, env), want) << "'" << configured << "'";
  }
  // Without a home directory "~" stays a name relative to the current directory.
  EXPECT_EQ(ResolveWorkspaceDir("~/x", MapLookup({})), Cwd() + "/~/x");
}

// Canonical roots are compared directly with Path(), so the directory behind Path() must itself be
// free of symbolic links.
class ResolveWorkspacePathsTest : public TempDirTest {};

TEST_F(ResolveWorkspacePathsTest, AcceptsANewOrCurrentWorkspace) {
  // This directory is not created first: a missing root still canonicalises, and CheckManifest
  // takes it for a new workspace.
  Result<WorkspacePaths> fresh = ResolveWorkspacePaths(Path("not-yet"));
  PLUVO_ASSERT_OK(fresh);
  EXPECT_EQ(fresh->root, Path("not-yet"));

  WriteText(Path("ws/media.workspace.json"), "{\"schemaVersion\": 2, \"extra\": [1]}\n");
  Result<WorkspacePaths> current = ResolveWorkspacePaths(Path("ws/./"));
  PLUVO_ASSERT_OK(current);
  EXPECT_EQ(current->root, Path("ws"));
}

TEST_F(ResolveWorkspacePathsTest, RootIsCanonical) {
  std::filesystem::create_directories(Path("real/ws"));
  // The link lies above the workspace and not inside it, so it is resolved away instead of
  // refused, and the storage paths then start from the real directory.
  std::filesystem::create_directory_symlink(Path("real"), Path("link"));
  Result<WorkspacePaths> paths = ResolveWorkspacePaths(Path("link/ws"));
  PLUVO_ASSERT_OK(paths);
  EXPECT_EQ(paths->root, Path("real/ws"));
  EXPECT_EQ(paths->DatabasePath(), Path("real/ws/.quorvel-pluvo/db/app.db"));
}

TEST_F(ResolveWorkspacePathsTest, RefusesOtherSchemaVersions) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schemaVersion":3})",
       "unsupported workspace schema version 3; select a new workspace directory"},
      {R"({"schemaVersion":1,"workspaceId":"w"})",
       "unsupported workspace schema version 1; select a new workspace directory"},
      {R"({"name":"no version"})",
       "unsupported workspace schema version 0; select a new workspace directory"},
  };
  for (const auto& [manifest, want] : cases) {
    // Each round overwrites the same file, so after the loop it holds the last manifest, which the
    // final check compares with the text written.
    WriteText(Path("ws/media.workspace.json"), manifest);
    Result<WorkspacePaths> paths = ResolveWorkspacePaths(Path("ws"));
    ASSERT_FALSE(paths.ok()) << manifest;
    EXPECT_EQ(paths.error().Message(), want);
  }
  // Nothing was repaired.
  EXPECT_EQ(testutil::Slurp(Path("ws/media.workspace.json")), R"({"name":"no version"})");
}

TEST_F(ResolveWorkspacePathsTest, UnreadableManifest) {
  // Empty text, a cut-off object, a version given as a string, a second value after the first, and
  // an array in place of an object. Each must fail as unreadable and not as an unsupported
  // version.
  const std::string bad[] = {"", "{", R"({"schemaVersion":"2"})", "{} {}", "[2]"};
  for (const std::string& manifest : bad) {
    WriteText(Path("ws/media.workspace.json"), manifest);
    Result<WorkspacePaths> paths = ResolveWorkspacePaths(Path("ws"));
    ASSERT_FALSE(paths.ok()) << manifest;
    // With start position 0, rfind can match only at the very beginning, so this is a prefix test.
    // The rest of the message comes from the wrapped error and is left open.
    EXPECT_EQ(paths.error().Message().rfind("reading workspace manifest: ", 0), 0u)
        << paths.error().Message();
  }
  // A directory under the manifest's name does exist, so it must give a read error and not pass as
  // a new workspace.
  std::filesystem::remove(Path("ws/media.workspace.json"));
  std::filesystem::create_directory(Path("ws/media.workspace.json"));
  Result<WorkspacePaths> dir = ResolveWorkspacePaths(Path("ws"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message().rfind("reading workspace manifest: ", 0), 0u);
}

TEST_F(ResolveWorkspacePathsTest, RefusesLinksThatLeaveTheWorkspace) {
  std::filesystem::create_directories(Path("ws"));
  std::filesystem::create_directories(Path("outside/db"));
  // The whole metadata directory leads outside. The first entry on the list, .quorvel-runtime,
  // sits beside the link and passes, so the refusal comes from the second.
  std::filesystem::create_directory_symlink(Path("outside"), Path("ws/.quorvel-pluvo"));
  Result<WorkspacePaths> paths = ResolveWorkspacePaths(Path("ws"));
  ASSERT_FALSE(paths.ok());
  // The first checked location below the link is named, not the link.
  EXPECT_EQ(paths.error().Message(), "storage path must belong to the selected workspace: " +
                                         Path("ws/.quorvel-pluvo/runtime"));

  // Removes the link and not its target, so outside/db is still there for the next link.
  std::filesystem::remove(Path("ws/.quorvel-pluvo"));
  std::filesystem::create_directories(Path("ws/.quorvel-pluvo"));
  std::filesystem::create_directory_symlink(Path("outside/db"), Path("ws/.quorvel-pluvo/db"));
  paths = ResolveWorkspacePaths(Path("ws"));
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().Message(), "storage path must belong to the selected workspace: " +
                                         Path("ws/.quorvel-pluvo/db/app.db"));
}

TEST_F(ResolveWorkspacePathsTest, AcceptsLinksThatStayInside) {
  std::filesystem::create_directories(Path("ws/elsewhere"));
  std::filesystem::create_directories(Path("ws/.quorvel-pluvo"));
  // The temp directory now leads to ws/elsewhere. A location may leave the metadata directory as
  // long as it stays below the root.
  std::filesystem::create_directory_symlink(Path("ws/elsewhere"), Path("ws/.quorvel-pluvo/temp"));
  Result<WorkspacePaths> paths = ResolveWorkspacePaths(Path("ws"));
  PLUVO_ASSERT_OK(paths);
}

TEST_F(ResolveWorkspacePathsTest, RootBelowAFileFails) {
  // A regular file cannot be a parent directory, so the failure comes from canonicalising, before
  // the manifest is looked at; the prefix tells the two steps apart.
  WriteText(Path("file"), "x");
  Result<WorkspacePaths> paths = ResolveWorkspacePaths(Path("file/ws"));
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().Message().rfind("resolving workspace: ", 0), 0u)
      << paths.error().Message();
}

}  // namespace
}  // namespace pluvo::service::workspacepaths
