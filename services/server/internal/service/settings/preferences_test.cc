/*
 * Checks the drafts root and the UI preferences that Settings keeps, against a store held in
 * memory. The tests go through the service and then look at the store directly, so that what is
 * kept is checked as well as what is returned. Errors are compared in two ways: Is also accepts an
 * error that wraps the expected one, while SameAs accepts only the bare error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/settings/settings.h"
#include "services/server/internal/service/settings/settings_test_support.h"

namespace pluvo::service::settings {
namespace {

using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class PreferencesTest : public ::testing::Test {
 protected:
  // The test keeps its own pointer to the store it gives the service, so it can read entries,
  // plant them or make the store fail.
  void SetUp() override {
    dir_ = temp_.path();
    store_ = std::make_shared<testing::MemoryAppSettingStore>();
    settings_ = std::make_unique<Settings>(nullptr, store_);
  }

  testsupport::TempDir temp_{"settings-prefs"};
  std::string dir_;
  Context ctx_;
  std::shared_ptr<testing::MemoryAppSettingStore> store_;
  std::unique_ptr<Settings> settings_;
};

TEST_F(PreferencesTest, DraftsRootIsStoredAbsoluteAndClearedByBlanks) {
  auto empty = settings_->GetJianyingDraftSettings(ctx_);
  PLUVO_ASSERT_OK(empty);
  EXPECT_EQ(empty->drafts_root, "");

  // Outer blanks and the trailing slash are removed, so the stored value equals dir_ exactly.
  auto existing = settings_->SetJianyingDraftSettings(ctx_, {.drafts_root = "  " + dir_ + "/ "});
  PLUVO_ASSERT_OK(existing);
  EXPECT_EQ(existing->drafts_root, dir_);
  EXPECT_EQ(store_->Peek("jianyingdraft.drafts_root"), dir_);

  // Not created yet: accepted as it is.
  auto later = settings_->SetJianyingDraftSettings(ctx_, {.drafts_root = dir_ + "/a/../drafts"});
  PLUVO_ASSERT_OK(later);
  // The ".." is resolved on the text of the path: "/a" does not exist, yet "/a/../drafts" becomes
  // "/drafts".
  EXPECT_EQ(later->drafts_root, dir_ + "/drafts");
  EXPECT_EQ(settings_->GetJianyingDraftSettings(ctx_)->drafts_root, dir_ + "/drafts");

  // A relative path is made absolute against the working directory.
  auto relative = settings_->SetJianyingDraftSettings(ctx_, {.drafts_root = "rel-drafts"});
  PLUVO_ASSERT_OK(relative);
  EXPECT_TRUE(strings::HasPrefix(relative->drafts_root, "/"));
  EXPECT_TRUE(strings::HasSuffix(relative->drafts_root, "/rel-drafts"));

  auto cleared = settings_->SetJianyingDraftSettings(ctx_, {.drafts_root = " \t "});
  PLUVO_ASSERT_OK(cleared);
  EXPECT_EQ(cleared->drafts_root, "");
  // Clearing removes the key; a stored "" would give a value here instead of nullopt.
  EXPECT_EQ(store_->Peek("jianyingdraft.drafts_root"), std::nullopt);
}

TEST_F(PreferencesTest, DraftsRootThatIsAFileIsRefused) {
  std::string file = dir_ + "/draft.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // look-up.
  std::ofstream(file) << "x";
  auto got = settings_->SetJianyingDraftSettings(ctx_, {.drafts_root = file});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrJianyingDraftSettingsInvalid));
  EXPECT_EQ(got.error().Message(),
            "jianying draft settings are invalid: drafts root is not a directory: " + file);

  // Below a file: the look-up itself fails.
  auto below = settings_->SetJianyingDraftSettings(ctx_, {.drafts_root = file + "/sub"});
  ASSERT_FALSE(below.ok());
  // A path that is merely missing is accepted; this one is refused, with the same sentinel but a
  // different message.
  EXPECT_TRUE(Is(below.error(), ErrJianyingDraftSettingsInvalid));
  EXPECT_TRUE(strings::Contains(below.error().Message(), "checking drafts root: "));
  EXPECT_EQ(store_->writes(), 0);
}

TEST_F(PreferencesTest, StoreProblemsPassThrough) {
  Settings storeless(nullptr, nullptr);
  EXPECT_TRUE(Is(storeless.GetJianyingDraftSettings(ctx_).error(), ErrAppSettingStoreUnavailable));
  EXPECT_TRUE(
      Is(storeless.SetJianyingDraftSettings(ctx_, {}).error(), ErrAppSettingStoreUnavailable));
  EXPECT_TRUE(Is(storeless.UIPreferences().error(), ErrAppSettingStoreUnavailable));
  EXPECT_TRUE(Is(storeless.SetUIPreference("app.theme.v1", R"({"state":{},"version":1})"),
                 ErrAppSettingStoreUnavailable));
  EXPECT_EQ(ErrAppSettingStoreUnavailable.Message(), "app setting store is unavailable");

  const Error disk = Sentinel("disk I/O error");
  store_->fail_reads = disk;
  EXPECT_TRUE(Is(settings_->GetJianyingDraftSettings(ctx_).error(), disk));
  EXPECT_TRUE(Is(settings_->UIPreferences().error(), disk));
  // Reads work again from here, so the error below can come only from the write.
  store_->fail_reads = Error();
  store_->fail_writes = disk;
  EXPECT_TRUE(Is(settings_->SetUIPreference("app.theme.v1", R"({"state":{},"version":1})"), disk));
}

TEST_F(PreferencesTest, UIPreferencesRoundTrip) {
  auto none = settings_->UIPreferences();
  PLUVO_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // The extra key savedAt must survive: the text is kept as given, not rebuilt from state and
  // version.
  const std::string theme = R"({"state":{"mode":"dark","accent":[1,2]},"version":1,"savedAt":3})";
  PLUVO_ASSERT_OK(settings_->SetUIPreference("app.theme.v1", theme));
  // An Error is true when it holds a failure, so false means saved. The blanks around this value
  // are gone when it is read back, while its key order stays.
  ASSERT_FALSE(settings_->SetUIPreference("browser.settings.v1", R"( {"version":1,"state":{}} )"));
  EXPECT_EQ(store_->Peek("ui.app.theme.v1"), theme);
  // Planted past the service: a "ui." key that is not among the known preferences must not show up
  // in the answer.
  store_->Put("ui.unknown.v1", "{}");

  auto prefs = settings_->UIPreferences();
  PLUVO_ASSERT_OK(prefs);
  EXPECT_THAT(*prefs,
              UnorderedElementsAre(Pair("app.theme.v1", theme),
                                   Pair("browser.settings.v1", R"({"version":1,"state":{}})")));
}

TEST_F(PreferencesTest, InvalidUIPreferencesNeverReachTheStore) {
  // Refused with the bare error: an unknown key, a key with a leading blank (keys are not
  // trimmed), text that is not exactly one JSON value, and a value that is too long. In the last,
  // the 65536 letters alone reach kMaxUIPreference and the JSON around them goes over it.
  const std::pair<std::string, std::string> plain_refusals[] = {
      {"unknown.v1", R"({"state":{},"version":1})"},
      {" app.theme.v1", R"({"state":{},"version":1})"},
      {"app.theme.v1", "not json"},
      {"app.theme.v1", R"({"state":{},"version":1} x)"},
      {"app.theme.v1", ""},
      {"app.theme.v1", R"({"state":{"a":")" + std::string(65536, 'a') + R"("},"version":1})"},
  };
  for (const auto& [key, value] : plain_refusals) {
    Error err = settings_->SetUIPreference(key, value);
    EXPECT_TRUE(err.SameAs(ErrInvalidUIPreference))
        << key << " " << value.substr(0, 40) << ": " << err.Message();
  }
  // Valid JSON of the wrong shape: state must be an object and version the number 1, so "1" and
  // 1.5 fail. These errors wrap the sentinel and add a reason.
  const std::string unsupported[] = {
      R"({"state":{},"version":2})",
      R"({"state":null,"version":1})",
      R"({"version":1})",
      R"({"state":{}})",
      R"({"state":[],"version":1})",
      R"({"state":{},"version":"1"})",
      R"({"state":{},"version":1.5})",
      R"([])",
      "null",
  };
  for (const std::string& value : unsupported) {
    Error err = settings_->SetUIPreference("ui-preferences.v1", value);
    EXPECT_TRUE(Is(err, ErrInvalidUIPreference)) << value;
    EXPECT_FALSE(err.SameAs(ErrInvalidUIPreference)) << value;
    EXPECT_EQ(err.Message(), "invalid workspace UI preference: unsupported format") << value;
  }
  EXPECT_EQ(store_->writes(), 0);
}

}  // namespace
}  // namespace pluvo::service::settings
