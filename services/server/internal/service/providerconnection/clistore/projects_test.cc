/*
 * Exercises Projects against a real settings repository in a temporary SQLite database, with a
 * fresh database for each test. The tests go in through Put and Get, then read the raw setting
 * text to prove what was or was not written. Unreadable and older documents are planted directly
 * through the settings store, because Put would not produce them.
 */
#include "services/server/internal/service/providerconnection/clistore/projects.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::service::providerconnection::clistore {
namespace {

using generationengine::ProjectBinding;

using RepositoryProjectSettings =
    settings::AppSettingStoreOver<repository::settings::AppSettingRepository>;

constexpr char kKey[] = "generation.acme.cli.projects";
constexpr char kLegacyKey[] = "generation.acme.cli.legacy";

class ProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *db_));
    settings_ = std::make_shared<RepositoryProjectSettings>(
        std::make_shared<repository::settings::AppSettingRepository>(db_));
    generationengine::pluginrpc::CLIBinding binding{.service = "account-projects@1",
                                                    .store_id = "acme-cli",
                                                    .key = kKey,
                                                    .legacy_key = kLegacyKey};
    // These rules decide which literals in the tests are valid: accounts such as u-1, canvases
    // such as c10, and project keys of at most 64 bytes.
    binding.rules = generationengine::pluginrpc::CLIBindingRules{
        .account_pattern = "^u-[0-9]+$", .canvas_pattern = "^c[0-9]+$", .project_max_bytes = 64};
    projects_ = std::make_unique<Projects>(settings_, binding);
  }
  void TearDown() override { PLUVO_EXPECT_OK(db_->Close()); }

  std::string Stored(const std::string& key = kKey) {
    auto raw = settings_->GetAppSetting(key);
    EXPECT_TRUE(raw.ok());
    return raw.ok() && *raw ? **raw : std::string("<none>");
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<RepositoryProjectSettings> settings_;
  std::unique_ptr<Projects> projects_;
};

// Satisfies the rules set in SetUp, so when Put refuses it, the cause is the stored data and not
// the binding.
const ProjectBinding kBound{
    .account_key = "u-1", .project_key = "proj-a", .canvas_id = "c10", .team_id = 3};

TEST_F(ProjectsTest, PutBindsOnceAndRefusesAnotherCanvasForTheSamePair) {
  // With neither document stored, a lookup succeeds with found unset; a missing binding is not an
  // error.
  auto missing = projects_->Get(ctx_, "u-1", "proj-a");
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(missing->found);

  PLUVO_ASSERT_OK(projects_->Put(ctx_, kBound));
  const std::string first = Stored();
  EXPECT_NE(first.find(R"("version":1)"), std::string::npos) << first;
  PLUVO_ASSERT_OK(projects_->Put(ctx_, kBound));
  // An identical Put must leave the text byte for byte as it was.
  EXPECT_EQ(Stored(), first);

  ProjectBinding other = kBound;
  other.canvas_id = "c11";
  EXPECT_TRUE(Is(projects_->Put(ctx_, other), ErrProjectBoundElsewhere()));
  // The refused canvas c11 must leave no trace in the document.
  EXPECT_EQ(Stored(), first);

  // Another account binds the same project on its own.
  ProjectBinding second_account = other;
  // Uniqueness covers the account and project together, so u-2 can hold c11 for proj-a while u-1
  // keeps c10.
  second_account.account_key = "u-2";
  PLUVO_ASSERT_OK(projects_->Put(ctx_, second_account));
  auto found = projects_->Get(ctx_, "u-1", "proj-a");
  PLUVO_ASSERT_OK(found);
  ASSERT_TRUE(found->found);
  EXPECT_EQ(found->binding, kBound);
}

TEST_F(ProjectsTest, InvalidBindingsAreRefused) {
  // Each case breaks one rule and keeps the other fields valid, so a rule that stopped working
  // shows up as one failing case. The 65-byte key is one over the limit of 64.
  const ProjectBinding cases[] = {
      {.account_key = "someone", .project_key = "p", .canvas_id = "c1"},
      {.account_key = "u-1", .project_key = "p", .canvas_id = "x1"},
      {.account_key = "u-1", .project_key = "", .canvas_id = "c1"},
      {.account_key = "u-1", .project_key = "a\nb", .canvas_id = "c1"},
      {.account_key = "u-1", .project_key = std::string(65, 'p'), .canvas_id = "c1"},
      {.account_key = "u-1", .project_key = "p", .canvas_id = "c1", .team_id = -1},
  };
  for (const ProjectBinding& b : cases) {
    SCOPED_TRACE(b.account_key + "/" + b.project_key + "/" + b.canvas_id);
    EXPECT_TRUE(Is(projects_->Put(ctx_, b), ErrInvalidProjectBinding()));
  }
  // Validation comes before loading and saving, so after all the refusals the setting has still
  // not been created.
  EXPECT_EQ(Stored(), "<none>");
}

TEST_F(ProjectsTest, UnreadableDocumentsFailEveryCallAndStayInPlace) {
  // The cases cover a different version, an unknown field, a missing list, a null list, a second
  // JSON value after the first, one pair bound to both c1 and c2, and an account that breaks the
  // pattern. The last two are well-formed JSON and fail on their records alone.
  const std::string docs[] = {
      R"({"version":2,"bindings":[]})",
      R"({"version":1,"bindings":[],"extra":true})",
      R"({"version":1})",
      R"({"version":1,"bindings":null})",
      R"({"version":1,"bindings":[]} {"version":1,"bindings":[]})",
      R"({"version":1,"bindings":[{"accountKey":"u-1","projectKey":"p","canvasId":"c1","teamId":0},)"
      R"({"accountKey":"u-1","projectKey":"p","canvasId":"c2","teamId":0}]})",
      R"({"version":1,"bindings":[{"accountKey":"bad","projectKey":"p","canvasId":"c1","teamId":0}]})",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    PLUVO_ASSERT_OK(settings_->SetAppSetting(kKey, doc));
    auto got = projects_->Get(ctx_, "u-1", "p");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrUnsupportedProjectRecords()));
    EXPECT_NE(got.error().Message().find("original data is preserved"), std::string::npos);
    // Put must fail too: appending to a document it could not read would overwrite the original.
    EXPECT_TRUE(Is(projects_->Put(ctx_, kBound), ErrUnsupportedProjectRecords()));
    // Neither the failed Get nor the failed Put may have touched the planted text.
    EXPECT_EQ(Stored(), doc);
  }
}

TEST_F(ProjectsTest, AHistoricalBindingWithoutAccountAsksToBindAgain) {
  PLUVO_ASSERT_OK(settings_->SetAppSetting(
      kLegacyKey, R"({"bindings":{"proj-old":{"internalProjectId":"i1","projectId":"77"},)"
                  R"("proj-blank":{"internalProjectId":"i2","projectId":"  "}}})"));
  // The spaces around the key check that the older lookup trims it before searching.
  auto old = projects_->Get(ctx_, "u-1", " proj-old ");
  ASSERT_FALSE(old.ok());
  EXPECT_TRUE(Is(old.error(), generationengine::ErrProjectBindingNoAccount()));
  // This entry exists, but its projectId is two spaces, so the result is "not found" rather than a
  // request to bind again.
  auto blank = projects_->Get(ctx_, "u-1", "proj-blank");
  PLUVO_ASSERT_OK(blank);
  EXPECT_FALSE(blank->found);

  // A null list makes the older document unreadable, which is reported as its own error instead of
  // being taken for "no binding".
  PLUVO_ASSERT_OK(settings_->SetAppSetting(kLegacyKey, R"({"bindings":null})"));
  EXPECT_TRUE(Is(projects_->Get(ctx_, "u-1", "proj-old").error(), ErrUnsupportedLegacyBindings()));
}

}  // namespace
}  // namespace pluvo::service::providerconnection::clistore
