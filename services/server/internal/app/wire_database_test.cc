// The database module against a real workspace: the databases open (and stay locked) while
// the application runs, the project API answers over them, and a settings database outside
// the workspace stops the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/repository/versions.h"
#include "services/server/internal/service/assetlayout/library_layout.h"

namespace pluvo::app {
namespace {

using testing::AppTest;

// Whether another process could take the file's use lock exclusively right now.
bool UseLockFree(const std::string& database) {
  int fd = ::open((database + ".use.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  // flock locks belong to the open file description, so this one competes with the
  // application's own even inside one process.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(AppTest, StartOpensTheDatabasesAndCloseReleasesThem) {
  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  const std::string db_dir = dir_ + "/workspace/.quorvel-pluvo/db";
  for (const char* name : {"/app.db", "/settings.db"}) {
    Result<int64_t> version = repository::ReadVersion(Context::Background(), db_dir + name);
    PLUVO_ASSERT_OK(version) << name << ": " << version.error().Message();
    EXPECT_EQ(*version, repository::kCurrentSchemaVersion) << name;
    EXPECT_FALSE(UseLockFree(db_dir + name)) << name << " is not held while running";
  }

  auto [status, body] = Get("/api/v1/projects");
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_TRUE(body["data"]["projects"].is_array()) << body.dump();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/config/quorvel-pluvo/secrets.key"));

  PLUVO_ASSERT_OK(app.Close(Context::Background()));
  EXPECT_TRUE(UseLockFree(db_dir + "/app.db"));
  EXPECT_TRUE(UseLockFree(db_dir + "/settings.db"));
}

TEST_F(AppTest, ASettingsDatabaseOutsideTheWorkspaceStopsTheStart) {
  Config config = BaseConfig();
  config.settings_db_path = dir_ + "/elsewhere/settings.db";
  Application& app = Serve(config);
  Error err = app.Start(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("storage path must belong to the selected workspace"),
            std::string::npos)
      << err.Message();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere/settings.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/workspace/.quorvel-pluvo/db/app.db"));
}

// The workspace's files are laid out beside the database open: when they fail, the start
// reports that failure, as when they were made first, and the databases opened meanwhile are
// closed again.
TEST_F(AppTest, AWorkspaceLayoutThatFailsBesideTheOpenStopsTheStartAndClosesTheDatabases) {
  const std::string meta = dir_ + "/workspace/.quorvel-pluvo";
  std::filesystem::create_directories(dir_ + "/workspace/library");
  // Another scope's layout stands where the workspace's belongs.
  PLUVO_ASSERT_OK(service::assetlayout::EnsureLibraryLayout(dir_ + "/workspace/library", meta,
                                                            service::assetlayout::kScopeProject));
  Application& app = Serve(BaseConfig());
  Error err = app.Start(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, domain::ErrCatalogConflict)) << err.Message();
  EXPECT_TRUE(UseLockFree(meta + "/db/app.db"));
  EXPECT_TRUE(UseLockFree(meta + "/db/settings.db"));
}

// A partly wired server must not become ready: the HTTP module reports a workspace service
// that is missing or failed to build, even when the database module let it through.
TEST(InitializationErrorTest, ReportsTheWorkspaceService) {
  ApplicationAssembly assembly(Config{}, Context::Background());
  EXPECT_EQ(assembly.InitializationError().Message(), "workspace state service is nil");

  const Error failed("recovering filesystem projects: disk gone");
  assembly.workspace_state = service::workspacestate::NewService(
      Context::Background(), "/nonexistent-workspace", failed, {});
  EXPECT_TRUE(Is(assembly.InitializationError(), failed));
  PLUVO_EXPECT_OK(assembly.workspace_state->Close());
}

}  // namespace
}  // namespace pluvo::app
