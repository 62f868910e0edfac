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

TEST(WorkspaceResourcesTest, OpenForSkillsFillsInOnlyWhatTheCommandLacks) {
  testsupport::TempDir dir;
  SkillServiceSet own;
  auto first = OpenForSkills(dir.Join("ws"), {config::DatabaseConfig{}}, &own);
  PLUVO_ASSERT_OK(first);
  // Nothing brought: the settings database opens and both services come from the workspace.
  EXPECT_NE((*first)->Databases()->settings_db, nullptr);
  ASSERT_NE(own.skills, nullptr);
  ASSERT_NE(own.scopes, nullptr);

  struct Case {
    const char* name;
    SkillServiceSet given;
  } cases[] = {
      {"registry and resolver", own},
      {"registry alone", {.skills = own.skills}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillServiceSet services = c.given;
    auto opened = OpenForSkills(dir.Join("ws"), {config::DatabaseConfig{}}, &services);
    PLUVO_ASSERT_OK(opened);
    // A brought registry needs no settings database and is kept, with its resolver as given.
    EXPECT_EQ((*opened)->Databases()->settings_db, nullptr);
    EXPECT_EQ(services.skills, c.given.skills);
    EXPECT_EQ(services.scopes, c.given.scopes);
    PLUVO_EXPECT_OK((*opened)->Close());
  }
  PLUVO_EXPECT_OK((*first)->Close());
}

}  // namespace
}  // namespace pluvo::mcpservers::workspace
