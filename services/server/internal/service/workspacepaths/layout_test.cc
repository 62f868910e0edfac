/*
 * Runs the workspace layout against real temporary directories and inspects the resulting tree,
 * file bytes, modes and errors. Some tests start from nothing, others plant a file first to show
 * which step stops and what is left untouched. Together they pin the order of the steps: check the
 * workspace, create directories, lay out the library, write the manifest.
 */
#include "services/server/internal/service/workspacepaths/layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"

namespace pluvo::service::workspacepaths {
namespace {

namespace testutil = platform::fsutil::testutil;

using testutil::ModeOf;
using testutil::Slurp;
using testutil::TempDirTest;
using testutil::WriteText;

class EnsureWorkspaceLayoutTest : public TempDirTest {};

TEST_F(EnsureWorkspaceLayoutTest, LaysOutANewWorkspace) {
  std::string root = Path("My Studio");
  PLUVO_ASSERT_OK(EnsureWorkspaceLayout(root));

  // The empty entry checks the workspace root itself.
  for (const char* dir : {"", "/.quorvel-pluvo", "/.quorvel-pluvo/db", "/.quorvel-pluvo/logs",
                          "/.quorvel-pluvo/cache", "/.quorvel-pluvo/cache/media-posters",
                          "/.quorvel-pluvo/temp", "/.quorvel-pluvo/locks", "/.quorvel-pluvo/trash",
                          "/library", "/projects", "/.quorvel-pluvo/toolbox"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root + dir)) << dir;
    // The comparison is exact, so it holds only under a umask that clears no bit of 0755, such as
    // 022.
    EXPECT_EQ(ModeOf(root + dir), 0755u) << dir;
  }
  // Only what the layout names is created.
  EXPECT_FALSE(std::filesystem::exists(root + "/.quorvel-pluvo/runtime"));
  EXPECT_FALSE(std::filesystem::exists(root + "/.quorvel-pluvo/cache/image-thumbnails"));
  // The library's own record lives in the metadata directory, which is why the library folder
  // starts empty.
  EXPECT_TRUE(std::filesystem::is_empty(root + "/library"));

  std::string manifest_path = root + "/media.workspace.json";
  EXPECT_EQ(ModeOf(manifest_path), 0644u);
  std::string manifest = Slurp(manifest_path);
  ASSERT_FALSE(manifest.empty());
  EXPECT_EQ(manifest.back(), '\n');
  // The surrounding newline, tab and comma pin the indentation as well as the value. The manifest
  // is indented with tabs, while the library record below uses two spaces.
  EXPECT_NE(manifest.find("\n\t\"schemaVersion\": 2,\n"), std::string::npos) << manifest;
  WorkspaceManifestFile read;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(manifest, &read));
  EXPECT_EQ(read.schema_version, 2);
  // The id is derived from the last path element, cleaned and lower-cased, whereas the name keeps
  // that element as it was given.
  EXPECT_EQ(read.workspace_id, "workspace-my-studio");
  EXPECT_EQ(read.name, "My Studio");
  PLUVO_EXPECT_OK(ParseRFC3339(read.created_at)) << read.created_at;

  EXPECT_EQ(Slurp(root + "/.quorvel-pluvo/library-layout.json"),
            "{\n  \"schemaVersion\": 4,\n  \"scope\": \"workspace\",\n"
            "  \"namingPolicy\": \"stable-english\",\n  \"folders\": []\n}\n");
}

TEST_F(EnsureWorkspaceLayoutTest, SecondRunChangesNothing) {
  std::string root = Path("ws");
  PLUVO_ASSERT_OK(EnsureWorkspaceLayout(root));
  std::string manifest = Slurp(root + "/media.workspace.json");
  std::string layout = Slurp(root + "/.quorvel-pluvo/library-layout.json");
  struct stat before {};
  ASSERT_EQ(::stat((root + "/media.workspace.json").c_str(), &before), 0);

  PLUVO_ASSERT_OK(EnsureWorkspaceLayout(root));
  struct stat after {};
  ASSERT_EQ(::stat((root + "/media.workspace.json").c_str(), &after), 0);
  EXPECT_EQ(Slurp(root + "/media.workspace.json"), manifest);
  EXPECT_EQ(Slurp(root + "/.quorvel-pluvo/library-layout.json"), layout);
  // Equal bytes alone would not prove that nothing was written. Replacing the file by a rename
  // would give it a new inode, and rewriting it in place would touch the modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(EnsureWorkspaceLayoutTest, RefusedWorkspaceIsLeftAsItIs) {
  std::string root = Path("old");
  // Version 3 differs from the 2 that a new manifest gets, so resolving the path fails.
  WriteText(root + "/media.workspace.json", R"({"schemaVersion":3})");
  Error err = EnsureWorkspaceLayout(root);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "unsupported workspace schema version 3; select a new workspace directory");
  // The missing metadata directory shows that the version check runs before any directory is
  // created.
  EXPECT_FALSE(std::filesystem::exists(root + "/.quorvel-pluvo"));
  EXPECT_FALSE(std::filesystem::exists(root + "/library"));
  EXPECT_EQ(Slurp(root + "/media.workspace.json"), R"({"schemaVersion":3})");
}

TEST_F(EnsureWorkspaceLayoutTest, ForeignLibraryLayoutStopsStartUp) {
  std::string root = Path("ws");
  // The record matches what a workspace library would hold except for its scope, "project" instead
  // of "workspace", so the scope alone causes the conflict.
  WriteText(
      root + "/.quorvel-pluvo/library-layout.json",
      R"({"schemaVersion":4,"scope":"project","namingPolicy":"stable-english","folders":[]})");
  Error err = EnsureWorkspaceLayout(root);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, domain::ErrCatalogConflict)) << err.Message();
  EXPECT_EQ(err.Message(), "catalog conflict");
  // The manifest comes after the library: a refused workspace gets none.
  EXPECT_FALSE(std::filesystem::exists(root + "/media.workspace.json"));
}

TEST_F(EnsureWorkspaceLayoutTest, DirectoryInTheWayIsReported) {
  std::string root = Path("ws");
  // A regular file takes the place of one directory in the middle of the list, so creation fails
  // there.
  WriteText(root + "/.quorvel-pluvo/trash", "a file where a directory belongs");
  Error err = EnsureWorkspaceLayout(root);
  ASSERT_TRUE(err);
  // A search from the end limited to position 0 is a prefix test. The text after the colon is the
  // underlying cause and is left open.
  EXPECT_EQ(
      err.Message().rfind("creating workspace directory " + root + "/.quorvel-pluvo/trash: ", 0),
      0u)
      << err.Message();
}

TEST_F(EnsureWorkspaceLayoutTest, ExistingManifestIsNeverRewritten) {
  std::string root = Path("ws");
  // Compact JSON, an id that would not be derived from "ws" and mode 0600 all differ from a fresh
  // manifest, so a rewrite or a mode change would show.
  std::string manifest = "{\"schemaVersion\":2,\"workspaceId\":\"kept\"}";
  WriteText(root + "/media.workspace.json", manifest);
  ASSERT_TRUE(::chmod((root + "/media.workspace.json").c_str(), 0600) == 0);
  PLUVO_ASSERT_OK(EnsureWorkspaceLayout(root));
  EXPECT_EQ(Slurp(root + "/media.workspace.json"), manifest);
  EXPECT_EQ(ModeOf(root + "/media.workspace.json"), 0600u);
}

}  // namespace
}  // namespace pluvo::service::workspacepaths
