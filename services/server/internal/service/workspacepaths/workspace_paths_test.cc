/*
 * Fixes the exact text of the storage paths, the global-scope rule, the data for the desktop shell
 * and the per-project paths, then tries OwnedPath against real links. The path tests work on
 * made-up absolute directories, since joining looks at nothing on disk; only OwnedPathTest needs a
 * temporary directory. The expected strings say where a workspace keeps its data, so a change that
 * breaks a row also makes existing workspaces look for that data elsewhere.
 */
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"

namespace pluvo::service::workspacepaths {
namespace {

namespace testutil = platform::fsutil::testutil;

using testutil::TempDirTest;

// Built directly and not through ResolveWorkspacePaths, so no manifest or link is checked and the
// directory need not exist.
const WorkspacePaths kPaths{"/srv/ws"};

TEST(WorkspacePathsTest, StorageLocations) {
  // The rows with arguments also show the cleaning. Project ids keep their case, so " My Show "
  // gives "My-Show", while an id made only of dots and slashes falls back to the parent directory
  // or to "session".
  const std::pair<std::string, std::string> cases[] = {
      {kPaths.GlobalMetadataDir(), "/srv/ws/.quorvel-pluvo"},
      {kPaths.ConfigDir(), "/srv/ws/.quorvel-pluvo/config"},
      {kPaths.DatabaseDir(), "/srv/ws/.quorvel-pluvo/db"},
      {kPaths.DatabasePath(), "/srv/ws/.quorvel-pluvo/db/app.db"},
      {kPaths.SettingsDatabasePath(), "/srv/ws/.quorvel-pluvo/db/settings.db"},
      {kPaths.PackFilesDir(), "/srv/ws/.quorvel-pluvo/db/packs"},
      {kPaths.DiagnosticsDir(), "/srv/ws/.quorvel-pluvo/logs/diagnostics"},
      {kPaths.MediaPosterCacheDir(), "/srv/ws/.quorvel-pluvo/cache/media-posters"},
      {kPaths.ImageThumbnailCacheDir(), "/srv/ws/.quorvel-pluvo/cache/image-thumbnails"},
      {kPaths.TempDir(), "/srv/ws/.quorvel-pluvo/temp"},
      {kPaths.LibraryAssetsDir(), "/srv/ws/library"},
      {kPaths.SessionDataDir(), "/srv/ws/.quorvel-pluvo/desktop"},
      {kPaths.BrowserRoot(), "/srv/ws/.quorvel-pluvo/desktop/browser"},
      {kPaths.BrowserProfileDir(), "/srv/ws/.quorvel-pluvo/desktop/browser/profile"},
      {kPaths.RendererProfileDir(), "/srv/ws/.quorvel-pluvo/desktop/renderer-profile"},
      {kPaths.GlobalAgentWorkDir(), "/srv/ws/.quorvel-pluvo/global-agent/work"},
      {kPaths.GlobalAgentSessionDir("s/1"), "/srv/ws/.quorvel-pluvo/agent-sessions/_global/s-1"},
      {kPaths.GlobalAgentSessionWorkDir(".."),
       "/srv/ws/.quorvel-pluvo/agent-sessions/_global/session/work"},
      {kPaths.AgentDir(" My Show "), "/srv/ws/projects/My-Show"},
      {kPaths.AgentDir("../.."), "/srv/ws/projects"},
      {kPaths.StudioSessionDir(""), "/srv/ws/.quorvel-pluvo/toolbox"},
      {kPaths.StudioSessionDir("demo"), "/srv/ws/.quorvel-pluvo/toolbox/demo"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(WorkspacePathsTest, GlobalScopeOnlyLocations) {
  // All of these clean to nothing. In particular, ".." and "/" must select the global scope and
  // not lead above the root.
  for (const char* global : {"", "   ", "..", "/"}) {
    EXPECT_EQ(kPaths.ProjectDir(global), "/srv/ws") << global;
    EXPECT_EQ(kPaths.MetadataDir(global), "/srv/ws/.quorvel-pluvo") << global;
    EXPECT_EQ(kPaths.DocumentsDir(global), "/srv/ws/work") << global;
    EXPECT_EQ(kPaths.AgentHistoryPath(global), "/srv/ws/agent-history.jsonl") << global;
  }
  // Differs from AgentDir, which does join a real id below projects.
  EXPECT_EQ(kPaths.ProjectDir("demo"), "");
  EXPECT_EQ(kPaths.MetadataDir("demo"), "");
  EXPECT_EQ(kPaths.DocumentsDir("demo"), "");
  EXPECT_EQ(kPaths.AgentHistoryPath("demo"), "");

  // The stored directory is trimmed and cleaned, beats the id, and may lie outside the root. Two
  // spaces count as no stored directory, so the last check falls back to the empty answer for a
  // real project.
  EXPECT_EQ(kPaths.ProjectDirFor("  /data/shows/a/../b ", "demo"), "/data/shows/b");
  EXPECT_EQ(kPaths.ProjectDirFor("", ""), "/srv/ws");
  EXPECT_EQ(kPaths.ProjectDirFor("  ", "demo"), "");
}

TEST(WorkspacePathsTest, StudioRunFolders) {
  // The time is already January 2025 in UTC, but the folder follows the offset in the text and
  // stays in 2024-12.
  EXPECT_EQ(kPaths.StudioRunDir("Comfy.UI", "demo", "2024-12-31T23:30:00-02:00"),
            "/srv/ws/.quorvel-pluvo/toolbox/comfy-ui/2024-12/demo");
  EXPECT_EQ(kPaths.StudioRunDir("upscale", "", "2024-05-01T00:00:00Z"),
            "/srv/ws/.quorvel-pluvo/toolbox/upscale/2024-05/run");
  EXPECT_EQ(kPaths.StudioGenerationSessionDir("Image", " ", "2024-05-01T00:00:00Z"),
            "/srv/ws/.quorvel-pluvo/toolbox/image-generation/2024-05/conversation");
  // Both parts need cleaning: "!!" leaves the bare "generation", and "p/1" becomes the single
  // element "p-1" instead of two directories.
  EXPECT_EQ(kPaths.StudioGenerationSessionDir("!!", "p/1", "2024-05-01T00:00:00Z"),
            "/srv/ws/.quorvel-pluvo/toolbox/generation/2024-05/p-1");
}

TEST(WorkspacePathsTest, StorageScopeAndDesktopStorage) {
  // Builds the hashed text independently of StorageScope. The zero byte is added as a char because
  // a literal with it inside would be cut off at that point when converted to std::string.
  std::string expected_scope =
      crypto::Sha256Hex(std::string("quorvel-workspace-storage-v1") + '\0' + "/srv/ws");
  EXPECT_EQ(kPaths.StorageScope(), expected_scope);
  // SHA-256 yields 32 bytes, written as two hex digits each.
  EXPECT_EQ(kPaths.StorageScope().size(), 64u);
  EXPECT_NE(WorkspacePaths{"/srv/ws2"}.StorageScope(), expected_scope);

  // Compares the whole JSON text, so key names, their order and the version are fixed along with
  // the values. DesktopStorage() does not assign the version; it comes from the type itself.
  EXPECT_EQ(json::Marshal(kPaths.DesktopStorage()),
            R"({"version":1,"workspaceRoot":"/srv/ws","scope":")" + expected_scope +
                R"(","sessionData":"/srv/ws/.quorvel-pluvo/desktop",)"
                R"("rendererProfile":"/srv/ws/.quorvel-pluvo/desktop/renderer-profile",)"
                R"("browserRoot":"/srv/ws/.quorvel-pluvo/desktop/browser",)"
                R"("browserProfile":"/srv/ws/.quorvel-pluvo/desktop/browser/profile"})");
}

TEST(ProjectPathsTest, PerProjectAndAccountLocations) {
  EXPECT_EQ(ProjectMetadataDir("/data/p/"), "/data/p/.quorvel-pluvo");
  EXPECT_EQ(ProjectMediaPosterCacheDir("/data/p"), "/data/p/.quorvel-pluvo/cache/media-posters");
  // The leading "../" is cleaned away, so the session stays below agent-sessions.
  EXPECT_EQ(ProjectAgentSessionDir("/data/p", "../x"), "/data/p/.quorvel-pluvo/agent-sessions/x");
  EXPECT_EQ(ProjectAgentSessionDir("/data/p", ""), "/data/p/.quorvel-pluvo/agent-sessions/session");

  // The account id is hashed exactly as given, white space included.
  EXPECT_EQ(
      AccountAgentSessionDir("/srv/ws", " acct ", "s1"),
      "/srv/ws/.quorvel-pluvo/accounts/" + crypto::Sha256Hex(" acct ") + "/agent-sessions/s1");
  EXPECT_NE(AccountAgentSessionDir("/srv/ws", " acct ", "s1"),
            AccountAgentSessionDir("/srv/ws", "acct", "s1"));
}

TEST(ProjectPathsTest, DisplayProjectDir) {
  // Both sides are resolved before they are compared: "/srv/ws/a/../b" becomes "/srv/ws/b" and is
  // shown as "b". The workspace itself, its parent and its siblings come back absolute.
  const struct {
    std::string workspace, project, want;
  } cases[] = {
      {"/srv/ws", "/srv/ws/projects/demo", "projects/demo"},
      {"/srv/ws/", "/srv/ws/a/../b", "b"},
      {"/srv/ws", "/srv/ws/../other", "/srv/other"},
      {"/srv/ws", "/srv/ws", "/srv/ws"},
      {"/srv/ws", "/srv/ws2/demo", "/srv/ws2/demo"},  // a sibling that shares the prefix
      {"/srv/ws", "/srv", "/srv"},
      {"/srv/ws", "/elsewhere/demo", "/elsewhere/demo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayProjectDir(c.workspace, c.project), c.want) << c.project;
  }
}

class OwnedPathTest : public TempDirTest {};

TEST_F(OwnedPathTest, OnlyPathsStrictlyInsideTheRoot) {
  std::filesystem::create_directories(Path("ws/inside"));
  std::filesystem::create_directories(Path("outside"));
  // Two links with opposite outcomes: escape leads out of the root and must be refused, alias
  // leads to another directory inside it and must be accepted.
  std::filesystem::create_directory_symlink(Path("outside"), Path("ws/escape"));
  std::filesystem::create_directory_symlink(Path("ws/inside"), Path("ws/alias"));
  WorkspacePaths paths{Path("ws")};

  // Neither new nor file exists, so this also shows that a path can be checked before it is
  // created.
  Result<std::string> inside = paths.OwnedPath(Path("ws/inside/new/file"));
  PLUVO_ASSERT_OK(inside);
  EXPECT_EQ(*inside, Path("ws/inside/new/file"));
  Result<std::string> alias = paths.OwnedPath(Path("ws/alias/x"));
  PLUVO_ASSERT_OK(alias);
  // The answer names the link's target, so a caller that uses it no longer goes through the link.
  EXPECT_EQ(*alias, Path("ws/inside/x"));

  // The root in three spellings, a plain outside path, one reached through the outgoing link, a
  // sibling that shares the root's prefix, and the top of the file system.
  for (const std::string& refused :
       {Path("ws"), Path("ws/."), Path("ws/inside/.."), Path("outside/x"), Path("ws/escape/x"),
        Path("ws/../ws2"), std::string("/")}) {
    Result<std::string> got = paths.OwnedPath(refused);
    ASSERT_FALSE(got.ok()) << refused;
    // The message repeats the path as it was passed in, so "ws/." keeps its dot and the target of
    // a link is not shown.
    EXPECT_EQ(got.error().Message(),
              "storage path must belong to the selected workspace: " + refused);
  }
}

}  // namespace
}  // namespace pluvo::service::workspacepaths
