// What the credential service stands on: the key store of credential slots (the settings
// database's sealed API key store), the store of signed-in account identities (the app
// settings repository) and the catalog of providers (the settings service). Adapters let
// the real implementations serve without this package depending on their classes.
//
//   auto catalog = std::make_shared<CatalogOver<settings::Settings>>(settings_service);
//   service.SetCatalog(catalog);
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generation/setup.h"
#include "services/server/internal/service/settings/app_setting_store.h"
#include "services/server/internal/service/settings/credential_reader.h"

namespace pluvo::service::credentials {

// A slot's value ("" when none is stored) and its source: "settings" when a value is
// stored, "none" otherwise.
using StoredCredential = settings::StoredCredential;

class APIKeyStore {
 public:
  virtual ~APIKeyStore() = default;
  // Clearing an absent slot is no error.
  [[nodiscard]] virtual Error Clear(std::string_view slot) = 0;
  // Stored values come back trimmed.
  [[nodiscard]] virtual Result<StoredCredential> Get(std::string_view slot) = 0;
  [[nodiscard]] virtual Error Set(std::string_view slot, std::string_view value) = 0;
};

// ClearAppSetting, GetAppSetting and SetAppSetting of the app settings.
using IdentityStore = settings::AppSettingStore;

class Catalog {
 public:
  virtual ~Catalog() = default;
  [[nodiscard]] virtual bool CredentialProviderEnabled(std::string_view provider_id) const = 0;
  // In the catalog's order.
  [[nodiscard]] virtual std::vector<generation::ProviderCredentials> GenerationCredentialGroups()
      const = 0;
};

template <typename Source>
class CatalogOver final : public Catalog {
 public:
  explicit CatalogOver(std::shared_ptr<const Source> source) : source_(std::move(source)) {}
  bool CredentialProviderEnabled(std::string_view provider_id) const override {
    return source_->CredentialProviderEnabled(provider_id);
  }
  std::vector<generation::ProviderCredentials> GenerationCredentialGroups() const override {
    return source_->GenerationCredentialGroups();
  }

 private:
  std::shared_ptr<const Source> source_;
};

}  // namespace pluvo::service::credentials
