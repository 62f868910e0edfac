// The preference, creation-list and provider-session stores on a real SQLite file and on
// the PostgreSQL test server.
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/generationstore/repositories.h"

namespace pluvo::repository::generationstore {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using projects::testing::TestEngine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the stores on each engine. settings_db_ holds the workspace preferences: on SQLite it is a
// second database file, on PostgreSQL the same database as db_, so a test can use one name for
// both.
class GenerationStoresTest : public testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // The base fixture may have skipped or failed the test, and returning from it doesn't stop
    // this method, so the rest of the setup has to be left out here.
    if (IsSkipped() || HasFatalFailure()) return;
    settings_db_ = db_;
    if (GetParam() == TestEngine::kSQLite) {
      // Workspace-wide preferences live in the settings database of the desktop target.
      auto db = OpenSQLite(ctx_, dir_.path() + "/settings.db");
      PLUVO_ASSERT_OK(db);
      settings_db_ = *db;
      PLUVO_ASSERT_OK(EnsureSettingsRepositorySchemas(ctx_, *settings_db_));
    }
  }
  void TearDown() override {
    // Closes only a database opened here; when both pointers are equal, db_ is left to the base
    // fixture.
    if (settings_db_ && settings_db_ != db_) {
      PLUVO_EXPECT_OK(settings_db_->Close());
    }
    settings_db_.reset();
    GenerationDatabaseTest::TearDown();
  }
  std::shared_ptr<sqldb::DB> settings_db_;
};

// Checks which project, context and media combinations a workspace and a project repository
// refuse, then that a second write replaces the first.
TEST_P(GenerationStoresTest, PreferenceOwnershipAndContext) {
  AddProject("p1");
  GenerationPreferenceRepository workspace(settings_db_, false);
  GenerationPreferenceRepository project(db_, true);
  struct Case {
    const GenerationPreferenceRepository* repo;
    const char *project, *context, *media;
  };
  // Each row breaks one rule: the context is matched with its exact case and without trimming, a
  // workspace row takes no project and not the media image, and a project row needs a project.
  const Case refused[] = {
      {&workspace, "", "Studio", "all"},   {&workspace, "", "studio", "image"},
      {&workspace, "p1", "studio", "all"}, {&project, "", "studio", "all"},
      {&project, "p1", " agent", "video"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.project) + "/" + c.context + "/" + c.media);
    Error err = c.repo->UpsertGenerationPreference(ctx_, c.project, c.context, c.media, {});
    EXPECT_TRUE(Is(err, ErrInvalidPreferenceOwnership())) << err.Message();
    EXPECT_EQ(err.Message(), "invalid generation preference ownership or context");
  }

  EXPECT_TRUE(
      IsRecordNotFound(workspace.GetGenerationPreference(ctx_, "", "studio", "all").error()));
  GenerationPreferenceModel row;
  row.route_ids_json = R"({"image":"r1"})";
  PLUVO_ASSERT_OK(workspace.UpsertGenerationPreference(ctx_, "", "studio", "all", row));
  row.route_ids_json = R"({"image":"r2"})";
  row.style_preset_id = "ink";
  PLUVO_ASSERT_OK(workspace.UpsertGenerationPreference(ctx_, "", "studio", "all", row));
  auto got = workspace.GetGenerationPreference(ctx_, "", "studio", "all");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->route_ids_json, R"({"image":"r2"})");
  EXPECT_EQ(got->style_preset_id, "ink");
  // Neither write set this field, yet it reads back as an empty object.
  EXPECT_EQ(got->family_ids_json, "{}");

  PLUVO_ASSERT_OK(project.UpsertGenerationPreference(ctx_, "p1", "agent", "video", row));
  PLUVO_EXPECT_OK(project.GetGenerationPreference(ctx_, "p1", "agent", "video"));
  // The context is part of the key: the row was saved under agent, not studio.
  EXPECT_TRUE(
      IsRecordNotFound(project.GetGenerationPreference(ctx_, "p1", "studio", "video").error()));
}

// Two accounts save the same context and media and must not overwrite each other.
TEST_P(GenerationStoresTest, AccountPreferencesAreSeparateRows) {
  if (GetParam() != TestEngine::kPostgres) GTEST_SKIP() << "accounts exist in the web target";
  GenerationPreferenceRepository workspace(db_, false);
  GenerationPreferenceModel row;
  row.style_preset_id = "one";
  PLUVO_ASSERT_OK(
      workspace.ForAccount("acct-1").UpsertGenerationPreference(ctx_, "", "studio", "all", row));
  row.style_preset_id = "two";
  PLUVO_ASSERT_OK(
      workspace.ForAccount("acct-2").UpsertGenerationPreference(ctx_, "", "studio", "all", row));
  // Account rows go to their own table; the shared one stays empty.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM account_generation_preferences"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_preferences"), 0);
  auto one = workspace.ForAccount("acct-1").GetGenerationPreference(ctx_, "", "studio", "all");
  PLUVO_ASSERT_OK(one);
  EXPECT_EQ(one->style_preset_id, "one");
  // A blank account finds nothing; it doesn't fall back to an unscoped read.
  EXPECT_TRUE(IsRecordNotFound(
      workspace.ForAccount(" ").GetGenerationPreference(ctx_, "", "studio", "all").error()));

  // Project preferences reach only the project's owner.
  AddProject("p1", projects::kStorageModeDocumentDB, "acct-1");
  GenerationPreferenceRepository project(db_, true);
  PLUVO_ASSERT_OK(
      project.ForAccount("acct-1").UpsertGenerationPreference(ctx_, "p1", "studio", "all", row));
  EXPECT_TRUE(IsRecordNotFound(
      project.ForAccount("acct-2").GetGenerationPreference(ctx_, "p1", "studio", "all").error()));
}

// AddBatch returns the ids it newly added, and Delete says whether a row was there.
TEST_P(GenerationStoresTest, CreationListsAddOnlyNewAssets) {
  AddProject("p1");
  for (const char* id : {"a", "b", "c"}) AddAsset(id, "p1");
  GenerationListAssetRepository lists(db_);
  const GenerationListAssetScope scope{" p1 ", "studio", "image"};
  // Ids are trimmed and repeated ones dropped, so these three entries add just a and b.
  auto added = lists.AddBatch(ctx_, scope, " doc ", "", {"a", " b", "a"});
  PLUVO_ASSERT_OK(added);
  EXPECT_THAT(*added, ElementsAre("a", "b"));
  added = lists.AddBatch(ctx_, scope, "", "", {"a"});
  PLUVO_ASSERT_OK(added);
  EXPECT_THAT(*added, IsEmpty());

  // A failing insert leaves nothing of its batch.
  added = lists.AddBatch(ctx_, scope, "", "", {"c", "missing"});
  ASSERT_FALSE(added.ok());
  EXPECT_TRUE(added.error().Message().starts_with(
      "adding generation list assets: adding generation list asset \"missing\": "))
      << added.error().Message();

  auto listed = lists.List(ctx_, scope);
  PLUVO_ASSERT_OK(listed);
  // Still two rows: c is a valid asset, but it went with the failed batch.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].asset_id, "a");  // same creation time: by asset id
  EXPECT_EQ((*listed)[0].document_id, "doc");
  ASSERT_TRUE((*listed)[0].asset.has_value());
  EXPECT_EQ((*listed)[0].asset->filename, "a.png");

  auto removed = lists.Delete(ctx_, scope, "b");
  PLUVO_ASSERT_OK(removed);
  EXPECT_TRUE(*removed);
  // Deleting again reports false, not an error.
  removed = lists.Delete(ctx_, scope, "b");
  PLUVO_ASSERT_OK(removed);
  EXPECT_FALSE(*removed);
}

// Covers blank or unusable key parts, the replacing upsert and the repeatable delete.
TEST_P(GenerationStoresTest, ProviderSessionsNeedTheirWholeKey) {
  AddProject("p1");
  GenerationProviderSessionRepository sessions(db_);
  EXPECT_TRUE(
      Is(sessions.Get(ctx_, "...", "cli", "me").error(), ErrProviderSessionIdentityRequired()));
  // The last value is the session name; a blank one is refused with the same error as a bad key.
  EXPECT_TRUE(Is(sessions.Upsert(ctx_, {"p1", "cli", "me", "r1", " "}),
                 ErrProviderSessionIdentityRequired()));
  EXPECT_TRUE(Is(sessions.Delete(ctx_, "p1", "", "me"), ErrProviderSessionIdentityRequired()));
  EXPECT_TRUE(IsRecordNotFound(sessions.Get(ctx_, "p1", "cli", "me").error()));

  PLUVO_ASSERT_OK(sessions.Upsert(ctx_, {" p1 ", " cli ", "me", "r1", "first"}));
  // Same key as the padded one above once trimmed, so it replaces that row; the read below sees r2
  // and second.
  PLUVO_ASSERT_OK(sessions.Upsert(ctx_, {"p1", "cli", "me", "r2", "second"}));
  auto got = sessions.Get(ctx_, "p1", "cli", "me");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->remote_session_id, "r2");
  EXPECT_EQ(got->remote_session_name, "second");
  auto has = sessions.HasProvider(ctx_, "cli");
  PLUVO_ASSERT_OK(has);
  EXPECT_TRUE(*has);
  PLUVO_ASSERT_OK(sessions.Delete(ctx_, "p1", "cli", "me"));
  // The second delete finds no row and still succeeds.
  PLUVO_ASSERT_OK(sessions.Delete(ctx_, "p1", "cli", "me"));
  has = sessions.HasProvider(ctx_, "cli");
  PLUVO_ASSERT_OK(has);
  EXPECT_FALSE(*has);
}

// Runs every test above once for each engine in kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, GenerationStoresTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::generationstore
