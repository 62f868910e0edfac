/*
 * Checks how provider keys are listed, masked, set and cleared through Service. The parameterized
 * tests run against a settings database for each engine, with a fake catalog whose groups cover a
 * duplicate id, a disabled group, a sign-in provider and an empty label. They watch the revision
 * and the raw table as well as the returned rows, so a refused call that still wrote something
 * would show. The plain tests at the end build a Service without stores, to see what works from
 * the catalog alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/credentials/credentials_test_support.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::service::credentials {
namespace {

using generationengine::CredentialSpec;
using testing::Group;

// Keeps the rows' order, so one comparison covers both membership and sorting.
std::vector<std::string> IdsOf(const std::vector<APIKeyProvider>& rows) {
  std::vector<std::string> ids;
  for (const APIKeyProvider& row : rows) ids.push_back(row.id);
  return ids;
}

// The pointer reaches into the list, so it is valid only while that list lives. Null means there
// is no such row, and tests that keep the pointer assert on it first.
const APIKeyProvider* RowOf(const APIKeyList& list, const std::string& id) {
  for (const APIKeyProvider& row : list.providers) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The boundary lies between 15 and 16 bytes: the shorter key gives four bullets and no text, the
// longer one eight bullets and its last four bytes. The number of bullets does not follow the
// key's length. An empty key gives an empty mask, so it cannot be taken for a stored one.
TEST(MaskAPIKeyTest, ShowsAtMostTheLastFourBytesOfLongKeys) {
  const std::string bullets8 = "••••••••";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"sk-12345", "••••"},
      {"sk-123456", "••••"},        // 9 bytes: nothing of it shows
      {"sk-0123456789ab", "••••"},  // 15 bytes
      {"sk-0123456789abc", bullets8 + "9abc"},
      {"sk-0123456789abcdWXYZ", bullets8 + "WXYZ"},  // 20 bytes
  };
  for (const auto& [key, masked] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(MaskAPIKey(key), masked);
  }
}

// The groups are deliberately out of priority order, so a listing that merely copied the catalog
// would fail.
class APIKeysTest : public testing::CredentialsDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CredentialsDatabaseTest::SetUp());
    // A skip in the base SetUp only returns from that function, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    catalog_->SetGroups({
        Group("vendor-x", {{.id = "vendorx", .label = "Vendor X", .placeholder = "vx-..."}}),
        Group("libtv", {{.id = "libtv", .label = "LibTV"}}),
        Group("jimeng", {{.id = "jimeng",
                          .label = "Jimeng",
                          .access_hint_translations = {{"en", "Ask support"}}}}),
        Group("codex",
              {{.id = "codex", .label = "Codex", .credential_kind = "oauth", .local_cli = true}}),
        Group("openai", {{.id = "openai", .label = "OpenAI", .credential_kind = "apiKey"}}),
        Group("hidden", {{.id = "hiddenkey", .label = "Hidden"}}),
        // The same credential in a second group: the first group's row stands.
        Group("openai-mirror", {{.id = "openai", .label = "Mirror"}, {.id = "mirror"}}),
    });
    // Disabling goes by the group's provider id, "hidden", while the credential inside is
    // "hiddenkey"; the two differ so that tests can tell which one the filter uses.
    catalog_->Disable("hidden");
  }
};

// The catalog order is vendorx, libtv, jimeng, codex, openai, mirror. The priority ids openai,
// jimeng and libtv move to the front, and vendorx, codex and mirror keep their relative order. The
// second openai entry adds no row, so rows[0] is labelled "OpenAI" and not "Mirror".
TEST_P(APIKeysTest, ListsEnabledProvidersOncePriorityFirst) {
  std::vector<APIKeyProvider> rows = service_->APIKeyProviders();
  EXPECT_EQ(IdsOf(rows),
            (std::vector<std::string>{"openai", "jimeng", "libtv", "vendorx", "codex", "mirror"}));
  EXPECT_EQ(rows[0].label, "OpenAI");
  EXPECT_EQ(rows[1].access_hint_translations.at("en"), "Ask support");
  EXPECT_EQ(rows[3].placeholder, "vx-...");
  EXPECT_EQ(rows[4].credential_kind, "oauth");
  EXPECT_TRUE(rows[4].local_cli);
  for (const APIKeyProvider& row : rows) {
    EXPECT_EQ(row.capabilities, std::vector<std::string>{"generation"}) << row.id;
  }

  // Listing with nothing stored still returns all six rows; an unset key is a state of the row and
  // not an error.
  Result<APIKeyList> list = service_->ListAPIKeys(ctx_);
  PLUVO_ASSERT_OK(list);
  ASSERT_EQ(list->providers.size(), 6u);
  EXPECT_FALSE(list->providers[0].configured);
  EXPECT_EQ(list->providers[0].source, "none");
  EXPECT_EQ(list->providers[0].masked, "");
}

// Follows one key through set, read and clear. The spaces around it must not survive the round
// trip.
TEST_P(APIKeysTest, SetStoresSealedAndListsOnlyTheMask) {
  const std::string key = "sk-0123456789abcdWXYZ";
  Result<APIKeyList> list = service_->SetAPIKey(ctx_, "vendorx", "  " + key + "  ");
  PLUVO_ASSERT_OK(list);
  // Each successful write adds one to the revision: 1 after the set, 2 after the clear.
  EXPECT_EQ(service_->Revision(), 1u);
  const APIKeyProvider* row = RowOf(*list, "vendorx");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->configured);
  EXPECT_EQ(row->source, "settings");
  EXPECT_EQ(row->masked, "••••••••WXYZ");

  Result<StoredCredential> got = service_->GetAPIKey(ctx_, "vendorx");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->value, key);  // read back trimmed
  // The digits are a piece of the key, so finding them in the raw column would mean it was stored
  // in plain text.
  EXPECT_EQ(RawKeyColumn("vendorx").find("0123456789"), std::string::npos);

  PLUVO_ASSERT_OK(service_->ClearAPIKey(ctx_, "vendorx"));
  EXPECT_EQ(service_->Revision(), 2u);
  PLUVO_ASSERT_OK(service_->ListAPIKeys(ctx_));
  // The list is a temporary that lives to the end of this statement, which is just long enough for
  // the pointer RowOf returns.
  EXPECT_FALSE(RowOf(*service_->ListAPIKeys(ctx_), "vendorx")->configured);
}

// Covers each reason for refusal: a sign-in provider, a blank value, a disabled group's credential
// and an unknown id. The last two give the same error, so a caller cannot tell them apart.
TEST_P(APIKeysTest, RefusedWritesChangeNothing) {
  struct Case {
    std::string provider;
    std::string value;
    Error want;
  };
  const Case cases[] = {
      {"codex", "sk-0123456789abcdef", ErrSignInOnly},
      {"vendorx", " \t\n", ErrAPIKeyRequired},
      {"vendorx", "", ErrAPIKeyRequired},
      {"hiddenkey", "sk-0123456789abcdef", ErrProviderNotFound},
      {"nobody", "sk-0123456789abcdef", ErrProviderNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.value);
    EXPECT_TRUE(Is(service_->SetAPIKey(ctx_, c.provider, c.value).error(), c.want));
  }
  EXPECT_TRUE(Is(service_->ClearAPIKey(ctx_, "hiddenkey").error(), ErrProviderNotFound));
  EXPECT_TRUE(Is(service_->ClearAPIKey(ctx_, "codex").error(), ErrSignInOnly));
  EXPECT_EQ(service_->SetAPIKey(ctx_, "hiddenkey", "x").error().Message(),
            "api key provider not found");
  EXPECT_EQ(service_->SetAPIKey(ctx_, "vendorx", " ").error().Message(), "apiKey is required");
  // Neither the revision nor the table may move, since subscribers would otherwise reload for
  // nothing.
  EXPECT_EQ(service_->Revision(), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys"), 0);
}

// The marker is written with Set, because SetAPIKey refuses codex. At 26 bytes it is long enough
// for MaskAPIKey to show its last four, so the empty mask can only come from the credential kind.
TEST_P(APIKeysTest, SignInRowsShowConfiguredWithoutAMask) {
  PLUVO_ASSERT_OK(service_->Set("codex", "oauth:2026-12-27T08:00:00Z"));
  Result<APIKeyList> list = service_->ListAPIKeys(ctx_);
  PLUVO_ASSERT_OK(list);
  const APIKeyProvider* row = RowOf(*list, "codex");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->configured);
  EXPECT_EQ(row->masked, "");
}

// Labels ignore whether a group is enabled, while FindAPIKeyProvider does not: "hiddenkey" has a
// label but no row.
TEST_P(APIKeysTest, LabelsComeFromAnyGroupElseTheId) {
  EXPECT_EQ(service_->ProviderLabel("openai"), "OpenAI");
  EXPECT_EQ(service_->ProviderLabel("hiddenkey"), "Hidden");  // disabled groups count
  EXPECT_EQ(service_->ProviderLabel("mirror"), "mirror");     // its label is empty
  EXPECT_EQ(service_->ProviderLabel("unknown"), "unknown");
  auto [row, found] = service_->FindAPIKeyProvider("jimeng");
  EXPECT_TRUE(found);
  EXPECT_EQ(row.label, "Jimeng");
  EXPECT_FALSE(service_->FindAPIKeyProvider("hiddenkey").second);
}

// The arguments are otherwise acceptable, so the cancellation is the only reason to refuse.
TEST_P(APIKeysTest, EndedContextsAreAnsweredFirst) {
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(Is(service_->ListAPIKeys(ended).error(), ErrCanceled()));
  EXPECT_TRUE(
      Is(service_->SetAPIKey(ended, "vendorx", "sk-0123456789abcdef").error(), ErrCanceled()));
  EXPECT_TRUE(Is(service_->GetAPIKey(ended, "vendorx").error(), ErrCanceled()));
  EXPECT_EQ(service_->Revision(), 0u);
}

// The TEST_P cases above run once for each entry of kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, APIKeysTest, repository::settings::testing::kEngines,
                         repository::settings::testing::EngineName);

// ListAPIKeys succeeds here although Get fails: without a catalog there are no rows, so the store
// is never asked.
TEST(CredentialServiceTest, WithoutCatalogOrStores) {
  Service service(nullptr, nullptr);
  Context ctx;
  EXPECT_TRUE(service.APIKeyProviders().empty());
  EXPECT_EQ(service.ProviderLabel("openai"), "openai");
  PLUVO_ASSERT_OK(service.ListAPIKeys(ctx));
  EXPECT_TRUE(Is(service.Get("openai").error(), ErrCredentialStoreUnavailable));
  EXPECT_TRUE(Is(service.Set("openai", "x"), ErrCredentialStoreUnavailable));
  EXPECT_TRUE(Is(service.Clear("openai"), ErrCredentialStoreUnavailable));
  EXPECT_EQ(service.Revision(), 0u);
}

// Joins the real settings filter to the credential listing through FunctionCatalog, in place of
// the fake catalog.
TEST(CredentialServiceTest, TheSettingsProviderFilterHidesSwitchedOffPlatforms) {
  // An aggregator platform left out of the configured list is off, with its keys.
  auto settings_service = std::make_shared<settings::Settings>(
      nullptr, nullptr, settings::SettingsOptions{.model_platforms = std::vector<std::string>{}});
  settings_service->SetGenerationCatalogSource([] {
    settings::ModelCatalog catalog;
    catalog.providers.push_back({.id = "openrouter",
                                 .label = "OpenRouter",
                                 .provider_type = "aggregator",
                                 .presentation = std::nullopt});
    return catalog;
  });
  Service service(nullptr, nullptr);
  // The first function answers whether a provider is enabled, the second returns the groups. The
  // lambda holds its own shared_ptr, so the settings service lives as long as the catalog does.
  service.SetCatalog(std::make_shared<FunctionCatalog>(
      [settings_service](std::string_view id) {
        return settings_service->CredentialProviderEnabled(id);
      },
      [] {
        return std::vector<generationengine::ProviderCredentials>{
            Group("openrouter", {{.id = "openrouter", .label = "OpenRouter"}}),
            Group("openai", {{.id = "openai", .label = "OpenAI", .description = "Keys"}})};
      }));
  std::vector<APIKeyProvider> rows = service.APIKeyProviders();
  EXPECT_EQ(IdsOf(rows), std::vector<std::string>{"openai"});
  EXPECT_EQ(rows[0].description, "Keys");
  // The filter hides the row but not the label.
  EXPECT_EQ(service.ProviderLabel("openrouter"), "OpenRouter");
}

}  // namespace
}  // namespace pluvo::service::credentials
