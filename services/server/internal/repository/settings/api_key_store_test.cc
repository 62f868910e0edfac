/*
 * Runs APIKeyStore against a settings database, once for each engine in testing::kEngines. The
 * tests check two views of the same row: what the store returns through MustGet, and what the
 * column really holds through RawColumn. Rows that Set would not produce, such as clear text or a
 * ciphertext under a foreign name, are inserted with direct SQL. Further stores built on the same
 * db_ with another box, or none, show how the outcome depends on the key.
 */
#include "services/server/internal/repository/settings/api_key_store.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/settings/settings_test_support.h"

namespace pluvo::repository::settings {
namespace {

using platform::secretbox::SecretBox;

// Builds a box whose key is one byte repeated kKeySize times, so different fill characters give
// different keys and the same one gives the same key again. A failure is recorded and yields null,
// which makes the store refuse every operation.
std::shared_ptr<const SecretBox> BoxOf(char fill) {
  auto box = SecretBox::FromKey(std::string(platform::secretbox::kKeySize, fill));
  PLUVO_EXPECT_OK(box);
  return box.ok() ? *box : nullptr;
}

class APIKeyStoreTest : public testing::SettingsDatabaseTest {
 protected:
  // The base SetUp has to run first because the store is built on the inherited db_. A skip there
  // returns normally rather than failing, hence the separate IsSkipped check before db_ is used.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SettingsDatabaseTest::SetUp());
    if (IsSkipped()) return;
    store_ = std::make_unique<APIKeyStore>(db_, BoxOf('k'));
  }

  // Reads the column past the store, so neither opening nor sealing takes place and the check
  // itself cannot change the row.
  std::string RawColumn(const std::string& key_name) {
    auto raw =
        db_->Get<std::string>(ctx_, "SELECT api_key FROM api_keys WHERE key_name = ?", key_name);
    PLUVO_EXPECT_OK(raw);
    return raw.ok() ? *raw : "";
  }

  APIKeyLookup MustGet(const std::string& name) {
    auto got = store_->Get(name);
    PLUVO_EXPECT_OK(got);
    return got.ok() ? *got : APIKeyLookup{};
  }

  std::unique_ptr<APIKeyStore> store_;
};

TEST_P(APIKeyStoreTest, SetGetClear) {
  EXPECT_EQ(MustGet("openai").source, "none");
  EXPECT_EQ(MustGet("openai").key, "");

  PLUVO_ASSERT_OK(store_->Set("openai", "  sk-first-0123456789  "));
  APIKeyLookup got = MustGet("openai");
  EXPECT_EQ(got.key, "sk-first-0123456789");
  EXPECT_EQ(got.source, "settings");

  // A second Set replaces the key; names are taken exactly as given.
  PLUVO_ASSERT_OK(store_->Set("openai", "sk-second-0123456789"));
  EXPECT_EQ(MustGet("openai").key, "sk-second-0123456789");
  // The leading space makes this a different name: the store trims keys but not key names.
  EXPECT_EQ(MustGet(" openai").source, "none");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys"), 1);

  PLUVO_ASSERT_OK(store_->Clear("openai"));
  EXPECT_EQ(MustGet("openai").source, "none");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys"), 0);
  PLUVO_EXPECT_OK(store_->Clear("openai"));  // clearing nothing is fine
}

TEST_P(APIKeyStoreTest, BlankKeyReadsAsNone) {
  // The blank key trims to an empty string, which is still sealed and stored. Get therefore goes
  // through the sealed branch and finds nothing after opening.
  PLUVO_ASSERT_OK(store_->Set("blank", " \t "));
  APIKeyLookup got = MustGet("blank");
  EXPECT_EQ(got.key, "");
  EXPECT_EQ(got.source, "none");
}

TEST_P(APIKeyStoreTest, ColumnHoldsCiphertextNotTheKey) {
  const std::string key = "sk-live-abcdefghijklmnopqrstuvwxyz";
  PLUVO_ASSERT_OK(store_->Set("openai", key));
  std::string raw = RawColumn("openai");
  EXPECT_TRUE(SecretBox::IsSealed(raw)) << raw;
  EXPECT_FALSE(strings::Contains(raw, key));
  // Fragments are checked as well, since a value that was merely split or partly masked would pass
  // the whole-key check above.
  EXPECT_FALSE(strings::Contains(raw, "abcdefgh"));
  EXPECT_FALSE(strings::Contains(raw, "uvwxyz"));

  // The same key under another name seals differently.
  PLUVO_ASSERT_OK(store_->Set("other", key));
  EXPECT_NE(RawColumn("other"), raw);
}

TEST_P(APIKeyStoreTest, CopiedDatabaseWithoutTheKeyRevealsNothing) {
  PLUVO_ASSERT_OK(store_->Set("openai", "sk-live-abcdefghijklmnopqrstuvwxyz"));
  std::string raw = RawColumn("openai");

  // Same database, different key: the value is recognised as sealed, so Get tries to open it and
  // fails instead of returning the ciphertext as a key.
  APIKeyStore stranger(db_, BoxOf('x'));
  auto got = stranger.Get("openai");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), platform::secretbox::kErrSealedValueInvalid));
  EXPECT_FALSE(strings::Contains(got.error().Message(), "sk-live"));
  EXPECT_EQ(RawColumn("openai"), raw);  // never overwritten
}

TEST_P(APIKeyStoreTest, SealedValueMovedToAnotherNameDoesNotOpen) {
  PLUVO_ASSERT_OK(store_->Set("openai", "sk-live-abcdefghijklmnopqrstuvwxyz"));
  // Copies the ciphertext unchanged. It was sealed with the context "api_keys:openai", while
  // Get("stolen") opens it with "api_keys:stolen", so it fails although the box key is the right
  // one.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO api_keys (key_name, api_key, updated_at) "
                            "VALUES ('stolen', ?, ?)",
                            RawColumn("openai"), db_->Now())
                      .error());
  EXPECT_FALSE(store_->Get("stolen").ok());
}

TEST_P(APIKeyStoreTest, ClearTextRowFromEarlierVersionIsReadThenSealed) {
  // Set always seals, so a clear row has to be inserted directly. The padding shows that the
  // in-place update matches the stored text exactly while the caller gets the trimmed key.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO api_keys (key_name, api_key, updated_at) "
                            "VALUES ('legacy', ' sk-legacy-0123456789 ', ?)",
                            db_->Now())
                      .error());
  APIKeyLookup got = MustGet("legacy");
  EXPECT_EQ(got.key, "sk-legacy-0123456789");
  EXPECT_EQ(got.source, "settings");
  // Must come after the first MustGet, because that read is what seals the row.
  std::string raw = RawColumn("legacy");
  EXPECT_TRUE(SecretBox::IsSealed(raw));
  EXPECT_FALSE(strings::Contains(raw, "sk-legacy"));
  // This second read takes the sealed branch and must give the same key as the clear one did.
  EXPECT_EQ(MustGet("legacy").key, "sk-legacy-0123456789");
}

TEST_P(APIKeyStoreTest, StoreWithoutKeyRefusesEverything) {
  APIKeyStore keyless(db_, nullptr);
  EXPECT_TRUE(Is(keyless.Set("openai", "sk"), ErrAPIKeyEncryptionUnavailable));
  EXPECT_TRUE(Is(keyless.Get("openai").error(), ErrAPIKeyEncryptionUnavailable));
  EXPECT_TRUE(Is(keyless.Clear("openai"), ErrAPIKeyEncryptionUnavailable));
  // The refused Set returned before reaching the database, so no row exists.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys"), 0);

  const Error init = Sentinel("key file unreadable");
  // The box is usable here, so the refusal can only come from the error passed in, which is
  // returned unchanged.
  APIKeyStore failed(db_, BoxOf('k'), init);
  EXPECT_TRUE(Is(failed.Set("openai", "sk"), init));
}

TEST_P(APIKeyStoreTest, SetUpdatesTheWriteTime) {
  // Starts with a write time in 2020, so the upsert has to replace updated_at as well as the key.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO api_keys (key_name, api_key, updated_at) "
                            "VALUES ('openai', 'old', ?)",
                            *ParseRFC3339("2020-01-02T03:04:05Z"))
                      .error());
  PLUVO_ASSERT_OK(store_->Set("openai", "sk-new-0123456789"));
  auto at = db_->Get<Time>(ctx_, "SELECT updated_at FROM api_keys WHERE key_name = 'openai'");
  PLUVO_ASSERT_OK(at);
  // Compares with a fixed date between the old time and the present, which avoids depending on the
  // exact moment of the write.
  EXPECT_GT(at->Unix(), ParseRFC3339("2024-01-01T00:00:00Z")->Unix());
}

INSTANTIATE_TEST_SUITE_P(Engines, APIKeyStoreTest, testing::kEngines, testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::settings
