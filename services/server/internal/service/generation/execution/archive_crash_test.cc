// A process running the coordinator dies by SIGKILL while it saves a result image by image;
// the next process resumes the saving from the result checkpoint in the task row.
#include <gtest/gtest.h>
#include <signal.h>

#include "packages/base/strings.h"
#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/service/generation/execution/crash_workspace.h"
#include "services/server/internal/service/generation/execution/loopback_cdn.h"
#include "services/server/internal/service/generation/results/checkpoint.h"
#include "services/server/internal/service/generation/results/saved_assets.h"

namespace pluvo::service::generation::execution {
namespace {

// Copies only the listed variables, and only those that are set, so the child starts with a small
// known environment. An unset LANG, for example, adds no entry at all instead of an empty "LANG=".
std::vector<std::string> ArchiveOwnerEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Returns -1 when the query fails. No real count is negative, so the caller's comparison fails too
// instead of passing on a made-up zero.
int64_t LibraryAssetCount(testing::CrashWorkspace& ws) {
  auto n = ws.db->Get<int64_t>(Context::Background(), "SELECT COUNT(*) FROM library_assets");
  PLUVO_EXPECT_OK(n);
  return n.ok() ? *n : -1;
}

TEST(ArchiveCrashTest, AKilledOwnersSavingResumesFromTheCheckpointWithoutDuplicates) {
  sqldb::testing::TempDir workspace;
  generationplugins::testing::FakeStudioPackage package;
  testing::LoopbackCDN cdn;
  package.Touch("image-url",
                cdn.URL("/1.png") + "\n" + cdn.URL("/2.png") + "\n" + cdn.URL("/3.png") + "\n");
  package.Touch("release");  // the first poll answers the completed result
  // The hold must be in place before the owner starts, or the owner could run past the second
  // image before the kill.
  cdn.Hold("/2.png");
  {
    // Opens the workspace once and closes it again, so this process has let go of it before the
    // child opens the same directory.
    auto created = testing::OpenCrashWorkspace(workspace.path(), package.dir());
    PLUVO_ASSERT_OK(created);
    PLUVO_ASSERT_OK((*created)->Close());
  }

  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(90));
  Result<std::unique_ptr<Subprocess>> owner =
      Subprocess::Start(ctx, {.path = PLUVO_GENERATION_ARCHIVEOWNER,
                              .args = {workspace.path(), package.dir()},
                              .env = ArchiveOwnerEnvironment(),
                              .stderr_fd = 2});
  PLUVO_ASSERT_OK(owner);
  Result<std::optional<std::string>> line = (*owner)->ReadLine(256);
  PLUVO_ASSERT_OK(line);
  const std::string announced = line->value_or("<end of output>");
  ASSERT_TRUE(announced.starts_with("task ")) << announced;
  // "task " is five characters long, so a line "task abc" gives the id "abc".
  const std::string task_id = announced.substr(5);
  // The first image is saved and checkpointed before the second is fetched.
  ASSERT_TRUE(
      testsupport::Eventually([&] { return cdn.Waiting("/2.png"); }, std::chrono::seconds(60)));
  // SIGKILL cannot be caught, so no destructor or shutdown code runs in the child. The next owner
  // has only what was already stored.
  ASSERT_EQ(::kill((*owner)->pid(), SIGKILL), 0);
  (*owner)->Close();
  cancel();
  // Released only after the kill: earlier, the old owner could have saved the second image, and
  // without it the resumed fetch would be held as well.
  cdn.Release("/2.png");

  auto reopened = testing::OpenCrashWorkspace(workspace.path(), package.dir());
  PLUVO_ASSERT_OK(reopened);
  testing::CrashWorkspace& ws = **reopened;
  auto stored = ws.tasks->Get(task_id);
  PLUVO_ASSERT_OK(stored);
  ASSERT_TRUE(stored->second);
  EXPECT_EQ(stored->first.status, "submitted");
  EXPECT_EQ(stored->first.assets.size(), 1u);
  auto checkpoint = results::ReadCheckpoint(stored->first);
  PLUVO_ASSERT_OK(checkpoint);
  ASSERT_EQ(checkpoint->response.assets.size(), 3u);
  EXPECT_TRUE(results::IsLocalMediaAssetURL(checkpoint->response.assets[0].url));
  EXPECT_FALSE(results::IsLocalMediaAssetURL(checkpoint->response.assets[1].url));
  EXPECT_EQ(LibraryAssetCount(ws), 1);
  // The size check above does not end the test, so an empty list must be handled here before
  // indexing.
  const std::string first_asset =
      stored->first.assets.empty() ? "" : stored->first.assets[0].asset_id;

  ws.coordinator->ProjectTask(Context::Background(), task_id);

  stored = ws.tasks->Get(task_id);
  PLUVO_ASSERT_OK(stored);
  const tasks::GenerationTaskRecord& done = stored->first;
  EXPECT_EQ(done.status, "completed");
  EXPECT_FALSE(results::HasCheckpoint(done));
  ASSERT_EQ(done.assets.size(), 3u);
  EXPECT_EQ(done.assets[0].asset_id, first_asset);
  EXPECT_EQ(LibraryAssetCount(ws), 3);
  // The CDN lives in this process and outlasts the killed owner, so its counts cover both owners.
  // One hit for the first image means the resumed saving did not fetch it again.
  EXPECT_EQ(cdn.Hits("/1.png"), 1);
  EXPECT_EQ(cdn.Hits("/3.png"), 1);
  EXPECT_EQ(package.Submissions(), std::vector<std::string>{"three boats"});
  PLUVO_EXPECT_OK(ws.Close());
}

}  // namespace
}  // namespace pluvo::service::generation::execution
