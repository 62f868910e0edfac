/*
 * Runs AppSettingRepository against a settings database for each engine in testing::kEngines. Most
 * calls go through repo_, with direct SQL where a test needs the raw column, an old timestamp or a
 * broken table. MustGet turns a lookup into an optional, so absence can be compared with
 * std::nullopt.
 */
#include "services/server/internal/repository/settings/app_setting_repository.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/settings/settings_test_support.h"

namespace pluvo::repository::settings {
namespace {

class AppSettingRepositoryTest : public testing::SettingsDatabaseTest {
 protected:
  void SetUp() override {
    // The inherited db_ is needed to build the repository, so the base SetUp runs first, and a
    // skipped engine stops here.
    ASSERT_NO_FATAL_FAILURE(SettingsDatabaseTest::SetUp());
    if (IsSkipped()) return;
    repo_ = std::make_unique<AppSettingRepository>(db_);
  }

  // A failed read also gives nullopt, but it is recorded as a test failure first, so it cannot
  // pass for an absent key.
  std::optional<std::string> MustGet(const std::string& key) {
    auto got = repo_->GetAppSetting(key);
    PLUVO_EXPECT_OK(got);
    return got.ok() ? *got : std::nullopt;
  }

  std::unique_ptr<AppSettingRepository> repo_;
};

TEST_P(AppSettingRepositoryTest, PaddedKeyAndValueAreStoredTrimmed) {
  PLUVO_ASSERT_OK(repo_->SetAppSetting("  ui.app.theme.v1 \t", "\n {\"version\":1} "));
  // Selects by the trimmed key in raw SQL, which proves that the padding was removed on writing
  // and not just ignored on reading.
  auto raw = db_->Get<std::string>(
      ctx_, "SELECT setting_value FROM app_settings WHERE setting_key = 'ui.app.theme.v1'");
  PLUVO_ASSERT_OK(raw);
  EXPECT_EQ(*raw, "{\"version\":1}");
  EXPECT_EQ(MustGet(" ui.app.theme.v1 "), "{\"version\":1}");
  EXPECT_EQ(MustGet("ui.app.theme.v1"), "{\"version\":1}");
}

TEST_P(AppSettingRepositoryTest, AbsentKeyIsNotFoundWithoutError) {
  EXPECT_EQ(MustGet("missing"), std::nullopt);
  // An empty stored value is still found.
  PLUVO_ASSERT_OK(repo_->SetAppSetting("empty", "   "));
  // The value trims to "", and the optional must still be engaged; comparing with nullopt would
  // mean the row was lost.
  EXPECT_EQ(MustGet("empty"), std::optional<std::string>(""));
}

TEST_P(AppSettingRepositoryTest, KeepFirstStoresOnlyTheFirstValue) {
  // The padded key and the plain "check" below must reach the same row, otherwise the second call
  // would insert "two".
  auto first = repo_->KeepFirstAppSetting(ctx_, " check ", " one ");
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(*first, "one");
  // A later writer learns the stored value and changes nothing.
  auto second = repo_->KeepFirstAppSetting(ctx_, "check", "two");
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(*second, "one");
  EXPECT_EQ(MustGet("check"), "one");
}

TEST_P(AppSettingRepositoryTest, SetReplacesAndClearRemoves) {
  // Seeds a row dated 2020, so the later check shows that the upsert refreshes updated_at, and the
  // count shows it replaced the row instead of adding one.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO app_settings (setting_key, setting_value, updated_at) "
                            "VALUES ('k', 'old', ?)",
                            *ParseRFC3339("2020-01-02T03:04:05Z"))
                      .error());
  PLUVO_ASSERT_OK(repo_->SetAppSetting("k", "new"));
  EXPECT_EQ(MustGet("k"), "new");
  auto at = db_->Get<Time>(ctx_, "SELECT updated_at FROM app_settings WHERE setting_key = 'k'");
  PLUVO_ASSERT_OK(at);
  EXPECT_GT(at->Unix(), ParseRFC3339("2024-01-01T00:00:00Z")->Unix());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM app_settings"), 1);

  PLUVO_ASSERT_OK(repo_->ClearAppSetting(" k "));
  EXPECT_EQ(MustGet("k"), std::nullopt);
  // The row is already gone, so this deletes nothing and must still succeed.
  PLUVO_EXPECT_OK(repo_->ClearAppSetting("k"));
}

TEST_P(AppSettingRepositoryTest, FailuresAreWrapped) {
  // Dropping the table makes every later statement fail with a real database error rather than a
  // missing row.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "DROP TABLE app_settings").error());
  auto got = repo_->GetAppSetting("k");
  ASSERT_FALSE(got.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(got.error().Message().rfind("getting app setting: ", 0), 0u) << got.error().Message();
  Error cleared = repo_->ClearAppSetting("k");
  EXPECT_EQ(cleared.Message().rfind("clearing app setting: ", 0), 0u) << cleared.Message();
  // An Error is true when it holds a failure, so this expects the write to fail; no prefix is
  // checked because SetAppSetting returns the error unwrapped.
  EXPECT_TRUE(repo_->SetAppSetting("k", "v"));
}

INSTANTIATE_TEST_SUITE_P(Engines, AppSettingRepositoryTest, testing::kEngines, testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::settings
