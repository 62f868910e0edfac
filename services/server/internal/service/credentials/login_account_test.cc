/*
 * Checks that confirming and resetting a sign-in move the identity, the marker and the revision
 * together. The first suite runs on real stores for each engine and reads results back through the
 * service. The second replaces the stores with small in-memory ones, to reach a failed write or an
 * absent store, which the database fixture does not set up.
 */
#include "services/server/internal/service/credentials/login_account.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"
#include "re2/re2.h"
#include "services/server/internal/service/credentials/credentials_test_support.h"

namespace pluvo::service::credentials {
namespace {

// A type of its own lets this suite be instantiated under its own name.
class LoginAccountTest : public testing::CredentialsDatabaseTest {};

// Walks one account through its whole life; the revision counts successful writes, so it tells how
// many each step made.
TEST_P(LoginAccountTest, ConfirmStoresIdentityAndMarkerAndResetUndoesThem) {
  LoginAccount account = service_->Account("codex", "provider-account.codex");
  Result<std::string> none = account.Stored(ctx_);
  PLUVO_ASSERT_OK(none);
  EXPECT_EQ(*none, "");

  // Confirm passes the identity on with its spaces, so the trimming seen below happens in the
  // layers beneath it.
  PLUVO_ASSERT_OK(account.Confirm(ctx_, " user@example.com "));
  EXPECT_EQ(service_->Revision(), 2u);
  EXPECT_THAT(account.Stored(ctx_), testsupport::IsOkAndHolds(std::string("user@example.com")));
  Result<StoredCredential> marker = service_->Get("codex");
  PLUVO_ASSERT_OK(marker);
  // The time varies, so only its form is checked: whole seconds, ending in Z.
  EXPECT_TRUE(RE2::FullMatch(marker->value, R"(oauth:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))
      << marker->value;

  // Only the marker is cleared, one write, so the revision goes from 2 to 3. The identity stays
  // readable.
  PLUVO_ASSERT_OK(account.Reset(ctx_, /*clear_identity=*/false));
  EXPECT_EQ(service_->Revision(), 3u);
  EXPECT_EQ(service_->Get("codex")->value, "");
  EXPECT_THAT(account.Stored(ctx_), testsupport::IsOkAndHolds(std::string("user@example.com")));

  // The slot is already empty, yet clearing it counts again: one write for the identity and one
  // for the marker take the revision from 3 to 5.
  PLUVO_ASSERT_OK(account.Reset(ctx_, /*clear_identity=*/true));
  EXPECT_EQ(service_->Revision(), 5u);
  EXPECT_THAT(account.Stored(ctx_), testsupport::IsOkAndHolds(std::string("")));
}

// A blank identity and an ended context are both refused before the first write, so the revision
// stays 0 and the table empty.
TEST_P(LoginAccountTest, RefusalsWriteNothing) {
  LoginAccount account = service_->Account("codex", "provider-account.codex");
  EXPECT_TRUE(Is(account.Confirm(ctx_, "  "), ErrIdentityRequired));
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(Is(account.Confirm(ended, "user"), ErrCanceled()));
  EXPECT_TRUE(Is(account.Reset(ended, true), ErrCanceled()));
  EXPECT_TRUE(Is(account.Stored(ended).error(), ErrCanceled()));
  EXPECT_EQ(service_->Revision(), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM app_settings"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, LoginAccountTest, repository::settings::testing::kEngines,
                         repository::settings::testing::EngineName);

// A key store whose writes fail.
class FailingWrites final : public APIKeyStore {
 public:
  Error Clear(std::string_view) override { return Error("key store is read-only"); }
  // Reads succeed and report an empty slot, so only writes can fail.
  Result<StoredCredential> Get(std::string_view) override {
    return StoredCredential{.value = "", .source = "none"};
  }
  Error Set(std::string_view, std::string_view) override { return Error("key store is read-only"); }
};

// App settings in memory.
class MemoryIdentities final : public IdentityStore {
 public:
  Error ClearAppSetting(std::string_view key) override {
    values.erase(std::string(key));
    return Error();
  }
  Result<std::optional<std::string>> GetAppSetting(std::string_view key) override {
    auto it = values.find(std::string(key));
    return it == values.end() ? std::optional<std::string>() : std::optional(it->second);
  }
  Error SetAppSetting(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return Error();
  }
  // Public, so a test can look at a stored identity without going through the service.
  std::map<std::string, std::string> values;
};

// The two writes are not one transaction: the first is stored and published, the second fails and
// its error is returned, which leaves the revision at 1 instead of 2.
TEST(LoginAccountStoresTest, AFailedMarkerLeavesTheIdentityAndOneRevision) {
  auto identities = std::make_shared<MemoryIdentities>();
  Service service(std::make_shared<FailingWrites>(), identities);
  Context ctx;
  LoginAccount account = service.Account("codex", "provider-account.codex");
  EXPECT_EQ(account.Confirm(ctx, "user").Message(), "key store is read-only");
  EXPECT_EQ(identities->values["provider-account.codex"], "user");
  EXPECT_EQ(service.Revision(), 1u);
}

// Each service lacks one store, and the sentinel must name that one.
TEST(LoginAccountStoresTest, MissingStoresAnswerTheirSentinels) {
  Context ctx;
  // The key store present here fails on writes with another error, so getting the sentinel shows
  // that the identity store was checked first.
  Service no_identities(std::make_shared<FailingWrites>(), nullptr);
  LoginAccount a = no_identities.Account("s", "k");
  EXPECT_TRUE(Is(a.Stored(ctx).error(), ErrIdentityStoreUnavailable));
  EXPECT_TRUE(Is(a.Confirm(ctx, "user"), ErrIdentityStoreUnavailable));
  EXPECT_TRUE(Is(a.Reset(ctx, true), ErrIdentityStoreUnavailable));

  Service no_keys(nullptr, std::make_shared<MemoryIdentities>());
  LoginAccount b = no_keys.Account("s", "k");
  EXPECT_TRUE(Is(b.Confirm(ctx, "user"), ErrCredentialStoreUnavailable));
  // Even when the identity is to be kept, Reset needs the key store, because clearing the marker
  // is its unconditional part.
  EXPECT_TRUE(Is(b.Reset(ctx, false), ErrCredentialStoreUnavailable));
  EXPECT_EQ(no_keys.Revision(), 0u);
}

}  // namespace
}  // namespace pluvo::service::credentials
