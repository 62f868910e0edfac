// SealedKeyStore: the credential slots over the settings database's API key store, which
// keeps every value sealed at rest. The only key store the server gives the credential
// service.
//
//   auto keys = std::make_shared<repository::settings::APIKeyStore>(db, box);
//   credentials::Service service(std::make_shared<SealedKeyStore>(keys), identities);
#pragma once

#include <memory>
#include <string_view>

#include "services/server/internal/repository/settings/api_key_store.h"
#include "services/server/internal/service/credentials/stores.h"

namespace pluvo::service::credentials {

class SealedKeyStore final : public APIKeyStore {
 public:
  explicit SealedKeyStore(std::shared_ptr<repository::settings::APIKeyStore> keys)
      : keys_(std::move(keys)) {}

  Error Clear(std::string_view slot) override;
  Result<StoredCredential> Get(std::string_view slot) override;
  Error Set(std::string_view slot, std::string_view value) override;

 private:
  std::shared_ptr<repository::settings::APIKeyStore> keys_;
};

}  // namespace pluvo::service::credentials
