// What the credential service stands on: the key store of credential slots (the settings
// database's sealed API key store), the store of signed-in account identities (the app
// settings repository) and the catalog of providers (the settings service). Adapters let
// the real implementations serve without this package depending on their classes.
//
//   service.SetCatalog(std::make_shared<FunctionCatalog>(
//       [settings](std::string_view id) { return settings->CredentialProviderEnabled(id); },
//       [runtime] { return runtime->CredentialGroups(); }));
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/setup.h"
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
  [[nodiscard]] virtual std::vector<generationengine::ProviderCredentials>
  GenerationCredentialGroups() const = 0;
};

// A catalog of two functions. The settings service keeps only part of each credential
// declaration, so the wiring pairs its provider filter with the full credential groups of
// the generation credential source it hands the settings service.
class FunctionCatalog final : public Catalog {
 public:
  using Enabled = std::function<bool(std::string_view provider_id)>;
  using Groups = std::function<std::vector<generationengine::ProviderCredentials>()>;

  // An empty enabled function enables every provider; empty groups list none.
  FunctionCatalog(Enabled enabled, Groups groups)
      : enabled_(std::move(enabled)), groups_(std::move(groups)) {}
  bool CredentialProviderEnabled(std::string_view provider_id) const override {
    return !enabled_ || enabled_(provider_id);
  }
  std::vector<generationengine::ProviderCredentials> GenerationCredentialGroups() const override {
    return groups_ ? groups_() : std::vector<generationengine::ProviderCredentials>{};
  }

 private:
  Enabled enabled_;
  Groups groups_;
};

}  // namespace pluvo::service::credentials
