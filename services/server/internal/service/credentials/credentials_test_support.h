// Test helpers of the credential service: a catalog whose groups and disabled providers a
// test sets, and a service over the real sealed key store and app settings repository of a
// settings database on SQLite or PostgreSQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/secretbox/secret_box.h"
#include "services/server/internal/repository/settings/api_key_store.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/repository/settings/settings_test_support.h"
#include "services/server/internal/service/credentials/sealed_key_store.h"
#include "services/server/internal/service/credentials/service.h"

namespace pluvo::service::credentials::testing {

// A thread-safe catalog that starts with no groups and everything enabled. Both queries answer
// from the current state, so a test can change it after the service has been given the catalog.
class FakeCatalog final : public Catalog {
 public:
  bool CredentialProviderEnabled(std::string_view provider_id) const override {
    std::lock_guard lock(mu_);
    return !disabled_.contains(std::string(provider_id));
  }
  std::vector<generationengine::ProviderCredentials> GenerationCredentialGroups() const override {
    std::lock_guard lock(mu_);
    // The callback runs with mu_ held, and std::mutex is not recursive. It must therefore not
    // reach this catalog again, directly or through a service call that lists providers.
    if (on_groups_) on_groups_();
    return groups_;
  }
  void SetGroups(std::vector<generationengine::ProviderCredentials> groups) {
    std::lock_guard lock(mu_);
    groups_ = std::move(groups);
  }
  // Takes the group's provider id, not a credential id. Calls add up, and nothing here enables a
  // provider again.
  void Disable(const std::string& provider_id) {
    std::lock_guard lock(mu_);
    disabled_.insert(provider_id);
  }
  // Runs on every listing, for example to call back into the service.
  void OnGroups(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_groups_ = std::move(fn);
  }

 private:
  mutable std::mutex mu_;
  std::vector<generationengine::ProviderCredentials> groups_;
  std::set<std::string> disabled_;
  std::function<void()> on_groups_;
};

// Shortens the nested initializers, so a test can write a group as an id and a braced list of
// specs.
inline generationengine::ProviderCredentials Group(
    const std::string& provider_id, std::vector<generationengine::CredentialSpec> specs) {
  return generationengine::ProviderCredentials{.provider_id = provider_id,
                                               .credentials = std::move(specs)};
}

// A service over a settings database of the engine under test.
class CredentialsDatabaseTest : public repository::settings::testing::SettingsDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SettingsDatabaseTest::SetUp());
    // The base SetUp may have skipped the test, and db_ should not be used then.
    if (IsSkipped()) return;
    // A fixed key of exactly kKeySize bytes makes the box the same in each run.
    auto box =
        platform::secretbox::SecretBox::FromKey(std::string(platform::secretbox::kKeySize, 'k'));
    PLUVO_ASSERT_OK(box);
    keys_ = std::make_shared<repository::settings::APIKeyStore>(db_, *box);
    identities_ = std::make_shared<repository::settings::AppSettingRepository>(db_);
    // The fixture keeps the same key store and repository objects it hands to the service, so a
    // test can look beneath the service at what was written.
    service_ = std::make_unique<Service>(
        std::make_shared<SealedKeyStore>(keys_),
        std::make_shared<settings::AppSettingStoreOver<repository::settings::AppSettingRepository>>(
            identities_));
    // The catalog is shared and not copied, so a derived SetUp can fill it after this call.
    service_->SetCatalog(catalog_);
  }

  // Reads the column by SQL, past the service and the box, to get the stored form of a key. A
  // failed query, including one for a slot without a row, is recorded as a test failure and gives
  // an empty string.
  std::string RawKeyColumn(const std::string& slot) {
    auto raw = db_->Get<std::string>(ctx_, "SELECT api_key FROM api_keys WHERE key_name = ?", slot);
    PLUVO_EXPECT_OK(raw);
    return raw.ok() ? *raw : "";
  }

  // Created with the fixture, before SetUp runs.
  std::shared_ptr<FakeCatalog> catalog_ = std::make_shared<FakeCatalog>();
  std::shared_ptr<repository::settings::APIKeyStore> keys_;
  std::shared_ptr<repository::settings::AppSettingRepository> identities_;
  std::unique_ptr<Service> service_;
};

}  // namespace pluvo::service::credentials::testing
