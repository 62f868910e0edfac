#include "services/server/internal/mcpservers/workspace/resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::mcpservers::workspace {
namespace {

// Sets a variable for one test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WorkspaceResourcesTest, OpensWithoutTheSettingsDatabase) {
  testsupport::TempDir dir;
  auto opened = Open(dir.Join("ws"), false, {config::DatabaseConfig{}});
  PLUVO_ASSERT_OK(opened);
  std::shared_ptr<Resources> resources = *opened;
  ASSERT_NE(resources->Store(), nullptr);
  EXPECT_NE(resources->Databases()->workspace_db, nullptr);
  EXPECT_EQ(resources->Databases()->settings_db, nullptr);
  // Skills without a pack repository: the registry still answers, with nothing in it.
  SkillServiceSet skills = resources->SkillServices();
  ASSERT_NE(skills.skills, nullptr);
  ASSERT_NE(skills.scopes, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir.Join("ws/.quorvel-pluvo/db/app.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("ws/.quorvel-pluvo/db/settings.db")));

  PLUVO_EXPECT_OK(resources->Close());
  PLUVO_EXPECT_OK(resources->Close());
  PLUVO_EXPECT_OK(Close(nullptr));
}

TEST(WorkspaceResourcesTest, TheCallersDatabaseConfigurationWinsOverTheEnvironment) {
  testsupport::TempDir dir;
  ScopedEnv driver("QUORVEL_DB_DRIVER", "postgres");
  auto given = Open(dir.Join("ws"), true, {config::DatabaseConfig{.driver = " SQLite "}});
  PLUVO_ASSERT_OK(given);
  EXPECT_NE((*given)->Databases()->settings_db, nullptr);
  PLUVO_EXPECT_OK((*given)->Close());

  // Without one the environment is read: postgres without a DSN is refused before anything
  // is opened.
  EXPECT_FALSE(Open(dir.Join("ws2"), false).ok());
}

}  // namespace
}  // namespace pluvo::mcpservers::workspace
