// The real executable owns its workspace's plug-in executions: serve makes the artifact
// store and the execution lock, and this test process, opening the plug-in host on the
// same workspace, is kept out with the lock's error as its sticky one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/subprocess.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/app/generationwiring/module/module_test_support.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::app::generationwiring::module {
namespace {

namespace fs = std::filesystem;

// Reads the child's output until a line holds text; false at the end of its output.
bool ReadUntil(Subprocess& child, const std::string& text, std::string* seen) {
  // The line count is bounded so that a child that keeps printing other text cannot hold the test
  // here forever; after 1000 lines the answer is false.
  for (int lines = 0; lines < 1000; ++lines) {
    Result<std::optional<std::string>> line = child.ReadLine(1 << 16);
    // A read error and the end of the output are treated alike, and seen keeps what was read so
    // far for the failure message.
    if (!line.ok() || !line->has_value()) return false;
    *seen += **line + "\n";
    if ((*line)->find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(ServeHostExecutableTest, ServeOwnsTheExecutionsAndASecondProcessGetsTheLockError) {
  testsupport::TempDir temp("serve-host");
  // Links in the temporary path are resolved first, so both processes are given the same canonical
  // workspace path.
  const std::string dir = fs::canonical(temp.path()).string();
  const std::string workspace = dir + "/ws";
  // The child, the database and StartPlugins share this one limit of 60 s.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(
      ctx, {.path = PLUVO_SERVER_BINARY,
            .args = {"serve", "--workspace", workspace},
            .env = {"PATH=/usr/bin:/bin", "HOME=" + dir + "/home",
                    "XDG_CONFIG_HOME=" + dir + "/config", "NO_COLOR=1", "QUORVEL_SERVER_PORT=0"},
            .stderr_to_stdout = true});
  PLUVO_ASSERT_OK(child);
  std::string output;
  // The checks below need a child that is already serving, since they look for the files it makes
  // and for the lock it holds.
  ASSERT_TRUE(ReadUntil(**child, "Serving workspace at", &output)) << output;

  const std::string data = workspace + "/.quorvel-pluvo/";
  EXPECT_TRUE(fs::is_directory(data + kArtifactDirName)) << output;
  EXPECT_TRUE(fs::is_regular_file(data + kExecutionLockName)) << output;

  // This is a second connection to the database inside the child's workspace, opened while the
  // child is still running.
  Result<std::shared_ptr<sqldb::DB>> db = repository::OpenSQLite(ctx, data + "db/app.db");
  PLUVO_ASSERT_OK(db);
  std::shared_ptr<Module> second = NewModule(
      {.workspace_dir = workspace,
       .tasks = std::make_shared<repository::generationstore::GenerationTaskRepository>(*db)});
  const Error refused = second->OpenHost(
      {.workspace_dir = workspace},
      {.providers = {.setups = std::make_shared<testing::AcceptingSetups>()}, .db = *db});
  // The refusal arrives as an error from OpenHost, and StartPlugins then repeats the same message
  // instead of trying with no host.
  EXPECT_EQ(refused.Message(), "workspace plugin executions are already owned by another host");
  EXPECT_EQ(second->StartPlugins(ctx).Message(), refused.Message());
  EXPECT_FALSE(second->Plugins);
  // A module whose host was refused must still close without an error.
  PLUVO_EXPECT_OK(second->Close(Context::Background()));
  PLUVO_EXPECT_OK((*db)->Close());

  ::kill((*child)->pid(), SIGINT);
  // The child is stopped only now, so it was there to hold the lock during all checks above.
  // Either a normal exit or an end by the signal is accepted.
  const int status = (*child)->Close();
  EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
}

}  // namespace
}  // namespace pluvo::app::generationwiring::module
