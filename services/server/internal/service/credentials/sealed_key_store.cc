/*
 * Forwards each slot operation to the shared settings key store, and answers
 * ErrCredentialStoreUnavailable when it was built with a null one.
 */
#include "services/server/internal/service/credentials/sealed_key_store.h"

#include <utility>

#include "services/server/internal/service/credentials/errors.h"

namespace pluvo::service::credentials {

Error SealedKeyStore::Clear(std::string_view slot) {
  if (!keys_) return ErrCredentialStoreUnavailable;
  return keys_->Clear(slot);
}

Result<StoredCredential> SealedKeyStore::Get(std::string_view slot) {
  if (!keys_) return ErrCredentialStoreUnavailable;
  // A failed lookup returns its error here; otherwise both strings are moved, since found is not
  // used again.
  PLUVO_ASSIGN_OR_RETURN(repository::settings::APIKeyLookup found, keys_->Get(slot));
  return StoredCredential{.value = std::move(found.key), .source = std::move(found.source)};
}

Error SealedKeyStore::Set(std::string_view slot, std::string_view value) {
  if (!keys_) return ErrCredentialStoreUnavailable;
  return keys_->Set(slot, value);
}

}  // namespace pluvo::service::credentials
