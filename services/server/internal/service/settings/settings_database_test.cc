// The settings service over the real settings repositories, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/secretbox/secret_box.h"
#include "services/server/internal/repository/settings/api_key_store.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/repository/settings/settings_test_support.h"
#include "services/server/internal/service/settings/settings.h"
#include "services/server/internal/service/settings/settings_test_support.h"

namespace pluvo::service::settings {
namespace {

namespace repo = repository::settings;
using testing::ExamplePlugin;
using testing::kCredentialID;
using testing::kProviderID;

// What the credential service offers the settings service, over the API key store.
class KeyStoreCredentials final : public CredentialReader {
 public:
  explicit KeyStoreCredentials(std::shared_ptr<repo::APIKeyStore> keys) : keys_(std::move(keys)) {}
  Result<StoredCredential> Get(std::string_view credential_id) override {
    PLUVO_ASSIGN_OR_RETURN(repo::APIKeyLookup got, keys_->Get(credential_id));
    return StoredCredential{std::move(got.key), std::move(got.source)};
  }

 private:
  std::shared_ptr<repo::APIKeyStore> keys_;
};

// Runs each test once per database engine, with one service ready in settings_ and further ones
// from NewService. They share db_ and keys_, so what one service saves the next can read.
class SettingsDatabaseTest : public repo::testing::SettingsDatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure or a skip in the base SetUp only returns from that function. This macro and
    // the IsSkipped check below stop this one as well; without them it would go on to build stores
    // over a database that was not set up.
    ASSERT_NO_FATAL_FAILURE(repo::testing::SettingsDatabaseTest::SetUp());
    if (IsSkipped()) return;
    auto box = platform::secretbox::SecretBox::FromKey(std::string(32, 'k'));
    PLUVO_ASSERT_OK(box);
    // keys_ is set before NewService runs, which copies the pointer into the credential reader;
    // the other way round the reader would hold null.
    keys_ = std::make_shared<repo::APIKeyStore>(db_, *box);
    settings_ = NewService();
  }

  // A service as a fresh start builds it over the same database.
  std::unique_ptr<Settings> NewService(std::shared_ptr<AppSettingStore> store = nullptr) {
    if (!store) {
      store = std::make_shared<AppSettingStoreOver<repo::AppSettingRepository>>(
          std::make_shared<repo::AppSettingRepository>(db_));
    }
    auto service = std::make_unique<Settings>(std::make_shared<KeyStoreCredentials>(keys_), store);
    // A fatal gtest assertion needs a function returning void, so a failed registration is
    // recorded as a test failure here and the service is returned all the same.
    PLUVO_EXPECT_OK(service->RegisterGenerationProviderSetup(ExamplePlugin()));
    return service;
  }

  // Reads the row directly instead of through the service, so tests see the text as stored. A
  // failed read comes back as its message in angle brackets, which then shows in the output of a
  // failed comparison.
  std::string StoredSetup() {
    auto v =
        db_->Get<std::string>(ctx_, "SELECT setting_value FROM app_settings WHERE setting_key = ?",
                              std::string(testing::kSetupKey));
    return v.ok() ? *v : "<" + v.error().Message() + ">";
  }

  std::shared_ptr<repo::APIKeyStore> keys_;
  std::unique_ptr<Settings> settings_;
};

TEST_P(SettingsDatabaseTest, ProviderSetupSurvivesRestartAndStaleSaveConflicts) {
  // Revision 0 is what an editor holds before anything is saved; the first save answers with 1.
  auto first = settings_->UpdateGenerationProviderSettings(
      ctx_, kProviderID, {.revision = 0, .values = {{{"model", "gpt-x"}}}});
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->revision, 1u);

  std::unique_ptr<Settings> restarted = NewService();
  auto list = restarted->ListGenerationProviderSettings(ctx_);
  PLUVO_ASSERT_OK(list);
  ASSERT_EQ(list->providers.size(), 1u);
  EXPECT_EQ(list->providers[0].revision, 1u);
  EXPECT_EQ(list->providers[0].values.at("model"), "gpt-x");

  auto stale = restarted->UpdateGenerationProviderSettings(
      ctx_, kProviderID, {.revision = 0, .values = {{{"model", "other"}}}});
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.error(), ErrGenerationSetupConflict));
  EXPECT_EQ(stale.error().Message(), "供应商配置已更新，请重新打开后编辑");

  // The same values as in the refused save, now with the current revision 1, so the revision alone
  // made the difference. The result is 2, which also shows that the refused save did not count.
  auto second = restarted->UpdateGenerationProviderSettings(
      ctx_, kProviderID, {.revision = 1, .values = {{{"model", "other"}}}});
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(second->revision, 2u);
  // Looks for the serialised text itself, so a space after the colon would already fail it.
  EXPECT_TRUE(strings::Contains(StoredSetup(), R"("revision":2)"));
}

TEST_P(SettingsDatabaseTest, SecretsReachTheResolverButNeverTheStoredRows) {
  const std::string key = "sk-live-abcdefghijklmnopqrstuvwxyz";
  PLUVO_ASSERT_OK(keys_->Set(kCredentialID, key));
  PLUVO_ASSERT_OK(settings_->UpdateGenerationProviderSettings(
      ctx_, kProviderID, {.revision = 0, .values = {{{"model", "m"}}}}));

  auto values = settings_->GenerationProviderSetupResolver(kProviderID)(ctx_);
  PLUVO_ASSERT_OK(values);
  EXPECT_EQ(values->at("apiKey"), key);
  auto list = settings_->ListGenerationProviderSettings(ctx_);
  PLUVO_ASSERT_OK(list);
  EXPECT_TRUE(list->providers.at(0).credentials.at(kCredentialID));

  // The column is read directly because the resolver above yields the opened key, which says
  // nothing about how it is stored.
  auto raw = db_->Get<std::string>(ctx_, "SELECT api_key FROM api_keys WHERE key_name = ?",
                                   std::string(kCredentialID));
  PLUVO_ASSERT_OK(raw);
  EXPECT_TRUE(platform::secretbox::SecretBox::IsSealed(*raw));
  EXPECT_FALSE(strings::Contains(*raw, key));
  EXPECT_FALSE(strings::Contains(StoredSetup(), key));

  PLUVO_ASSERT_OK(keys_->Clear(kCredentialID));
  values = settings_->GenerationProviderSetupResolver(kProviderID)(ctx_);
  PLUVO_ASSERT_OK(values);
  EXPECT_EQ(values->at("apiKey"), "");
}

TEST_P(SettingsDatabaseTest, UnreadableStoredSetupIsLeftAlone) {
  const std::string broken = R"({"version":2,"revision":1,"values":{}})";
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO app_settings (setting_key, setting_value, updated_at) "
                            "VALUES (?, ?, ?)",
                            std::string(testing::kSetupKey), broken, db_->Now())
                      .error());
  auto list = settings_->ListGenerationProviderSettings(ctx_);
  PLUVO_ASSERT_OK(list);
  EXPECT_EQ(list->providers.at(0).problem, "供应商配置暂不可用，已保留原数据");
  // Revision 1 matches the one in the row, so the refusal cannot be a revision conflict. The row
  // is well-formed JSON too: it is refused for its content, not its syntax.
  auto saved = settings_->UpdateGenerationProviderSettings(
      ctx_, kProviderID, {.revision = 1, .values = {{{"model", "m"}}}});
  EXPECT_TRUE(Is(saved.error(), ErrGenerationSetupUnavailable));
  EXPECT_EQ(StoredSetup(), broken);
}

TEST_P(SettingsDatabaseTest, PreferencesPersist) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(
      settings_->SetUIPreference("app.language.v1", R"({"state":{"lang":"zh"},"version":1})"));
  auto root = settings_->SetJianyingDraftSettings(ctx_, {.drafts_root = dir_.path()});
  PLUVO_ASSERT_OK(root);

  std::unique_ptr<Settings> restarted = NewService();
  auto prefs = restarted->UIPreferences();
  PLUVO_ASSERT_OK(prefs);
  EXPECT_EQ(prefs->at("app.language.v1"), R"({"state":{"lang":"zh"},"version":1})");
  EXPECT_EQ(restarted->GetJianyingDraftSettings(ctx_)->drafts_root, dir_.path());

  // An empty root removes the row instead of storing an empty value, hence the count of 0.
  PLUVO_ASSERT_OK(restarted->SetJianyingDraftSettings(ctx_, {.drafts_root = ""}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM app_settings WHERE setting_key = "
                  "'jianyingdraft.drafts_root'"),
            0);
}

TEST_P(SettingsDatabaseTest, ReadsAnswerWhileASaveWaitsOnTheDatabase) {
  auto held = std::make_shared<testing::HeldWriteStore>(
      std::make_shared<AppSettingStoreOver<repo::AppSettingRepository>>(
          std::make_shared<repo::AppSettingRepository>(db_)),
      testing::kSetupKey);
  std::unique_ptr<Settings> settings = NewService(held);
  // Goes through because the store is not armed yet; once armed, this save would block the test's
  // own thread with nobody left to release it.
  PLUVO_ASSERT_OK(settings->UpdateGenerationProviderSettings(
      ctx_, kProviderID, {.revision = 0, .values = {{{"model", "first"}}}}));

  held->Arm();
  auto writer = std::async(std::launch::async, [&] {
    return settings->UpdateGenerationProviderSettings(
        ctx_, kProviderID, {.revision = 1, .values = {{{"model", "second"}}}});
  });
  ASSERT_TRUE(held->WaitHeld());
  // The reads run on their own thread so that one stuck behind the save becomes a timeout and not
  // a hang. Both must still see "first", since the second save has not reached the inner store.
  auto readers = std::async(std::launch::async, [&] {
    auto list = settings->ListGenerationProviderSettings(ctx_);
    auto values = settings->GenerationProviderSetupResolver(kProviderID)(ctx_);
    return list.ok() && values.ok() && list->providers.at(0).values.at("model") == "first" &&
           values->at("model") == "first";
  });
  const bool answered = readers.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before the assertion: ASSERT_TRUE returns on failure, and the destructor of a
  // std::async future waits for its thread, so a writer still held would hang the test.
  held->Release();
  ASSERT_TRUE(answered) << "reads waited for the held save";
  EXPECT_TRUE(readers.get());
  auto saved = writer.get();
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->revision, 2u);
  EXPECT_EQ(settings->GenerationProviderSetupResolver(kProviderID)(ctx_)->at("model"), "second");
}

INSTANTIATE_TEST_SUITE_P(Engines, SettingsDatabaseTest, repo::testing::kEngines,
                         repo::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::settings
