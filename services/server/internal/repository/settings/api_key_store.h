// APIKeyStore: provider API keys by key name (`api_keys`), for the credential service.
// The key column holds the key sealed with the SecretBox (AES-256-GCM, bound to the key
// name), never the key itself, so a copied settings database reveals no key. Keys written
// in the clear by earlier versions are still read, and sealed in place when first read.
//
//   settings::APIKeyStore keys(db, box);
//   PLUVO_TRY(keys.Set("openai", " sk-... "));             // stored trimmed and sealed
//   PLUVO_ASSIGN_OR_RETURN(settings::APIKeyLookup got, keys.Get("openai"));
//   // got.key == "sk-...", got.source == "settings"; an unset key gives "", "none"
//
// Nothing here logs or returns a key in any error text.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/platform/secretbox/secret_box.h"

namespace pluvo::repository::settings {

inline constexpr std::string_view kAPIKeySourceSettings = "settings";
inline constexpr std::string_view kAPIKeySourceNone = "none";

// A store built without a key to seal with.
inline const Error ErrAPIKeyEncryptionUnavailable =
    Sentinel("api key encryption key is unavailable", ErrorKind::kUnavailable);

struct APIKeyLookup {
  std::string key;     // trimmed; empty when none is stored
  std::string source;  // "settings" when a non-blank key is stored, else "none"
};

class APIKeyStore {
 public:
  // Without a box every operation fails with init_error, or with
  // ErrAPIKeyEncryptionUnavailable when none is given.
  APIKeyStore(std::shared_ptr<sqldb::Handle> db,
              std::shared_ptr<const platform::secretbox::SecretBox> box, Error init_error = {});

  // The key stored under the name exactly as given. No row or a blank key: "", "none".
  // A key that cannot be opened (sealed under another key, or damaged) is an error; the
  // row is left as it is.
  [[nodiscard]] Result<APIKeyLookup> Get(std::string_view key_name) const;
  // Stores the trimmed key under the name, replacing an earlier one.
  [[nodiscard]] Error Set(std::string_view key_name, std::string_view key);
  // Removes the name's key; removing nothing is no error.
  [[nodiscard]] Error Clear(std::string_view key_name);

  // The initialisation error every operation returns first.
  const Error& init_error() const { return init_error_; }

 private:
  void SealLegacyKey(const std::string& key_name, const std::string& stored) const;

  std::shared_ptr<sqldb::Handle> db_;
  std::shared_ptr<const platform::secretbox::SecretBox> box_;
  Error init_error_;
  // Serialises writes; reads do not wait for it.
  mutable std::shared_mutex mu_;
};

}  // namespace pluvo::repository::settings
