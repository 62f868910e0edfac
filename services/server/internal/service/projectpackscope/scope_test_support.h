// A project pack scope over real parts: a workspace with a registered project (registry on
// SQLite or the PostgreSQL test server), its configuration service, and the prompt-pack
// service over a SQLite settings database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/projects/config_service.h"
#include "services/server/internal/service/projects/metadata_test_support.h"

namespace pluvo::service::projectpackscope::testing {

// Builds its parts bottom up: settings database, pack repository, pack service, then the scope
// service over that and the project configuration. Derived fixtures that override SetUp or
// TearDown must call these versions.
class ScopeTest : public projects::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to be
    // checked here before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
    PLUVO_ASSERT_OK(db);
    settings_db_ = *db;
    // The tables must exist before the repository built below reads or writes packs.
    PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *settings_db_));
    pack_repo_ = std::make_shared<repository::packs::PackRepository>(settings_db_);
    // The empty Error means the pack service is usable; a test that passes a real one gets it back
    // from listing.
    packs_ = std::make_shared<promptpacks::PromptPackService>(pack_repo_, Error(),
                                                              dir_.path() + "/packs");
    configs_ = std::make_unique<projects::ProjectConfigService>(core_);
    scopes_ = std::make_shared<Service>(NewProjectConfigStore(*configs_), NewPackCatalog(packs_));
    project_ = Create("p1");
  }
  void TearDown() override {
    // Everything that uses the database is released before it is closed.
    scopes_.reset();
    packs_.reset();
    pack_repo_.reset();
    // Null when SetUp returned early, since TearDown can still run after a failed SetUp.
    if (settings_db_) {
      PLUVO_EXPECT_OK(settings_db_->Close());
    }
    CoreTest::TearDown();
  }

  // Writes the row directly, without an install. Calling it again with the same id updates that
  // pack, which is how tests flip its switch or raise its version.
  void AddPack(const std::string& id, bool enabled = true, const std::string& version = "1.0.0",
               const std::string& source = "local") {
    PLUVO_ASSERT_OK(pack_repo_->UpsertPack(repository::packs::PackModel{
        .id = id, .name = "Pack " + id, .version = version, .source = source, .enabled = enabled}));
  }
  void AddPrompt(const std::string& pack, const std::string& slug,
                 const std::string& metadata = R"({"category":"extra"})",
                 const std::string& source = "pack") {
    // The pack is part of the entry id, so one slug can exist in two packs, as "a/prompt/intro"
    // and "b/prompt/intro", and form a conflict.
    PLUVO_ASSERT_OK(pack_repo_->UpsertEntry(
        repository::packs::PackEntryModel{.id = pack + "/prompt/" + slug,
                                          .pack_id = pack,
                                          .kind = "prompt",
                                          .slug = slug,
                                          .name = "Name " + slug,
                                          .title = "Name " + slug,
                                          .body = "Body of " + pack + "/" + slug,
                                          .metadata = metadata,
                                          .source = source}));
  }
  // Writes the configuration as the project settings do.
  void Configure(const std::string& mode, const std::vector<std::string>& ids) {
    // Goes past the selection checks of the pack settings service, so blank, duplicate or
    // uninstalled ids can be handed to the configuration service.
    PLUVO_ASSERT_OK(configs_->SaveProjectPromptPackConfig(ctx_, project_.id, {mode, ids}));
  }

  std::shared_ptr<sqldb::DB> settings_db_;
  std::shared_ptr<repository::packs::PackRepository> pack_repo_;
  std::shared_ptr<promptpacks::PromptPackService> packs_;
  std::unique_ptr<projects::ProjectConfigService> configs_;
  std::shared_ptr<Service> scopes_;
  projects::Project project_;
};

}  // namespace pluvo::service::projectpackscope::testing
