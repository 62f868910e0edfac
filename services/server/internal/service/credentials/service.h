// Service: the one place where the server reads and writes the secrets of generation
// providers and other integrations. Values live in named credential slots of the sealed key
// store; identities of signed-in provider accounts in app settings. It lists the providers
// that take an API key (masked, in provider order) and counts every successful write in a
// revision that readers compare to notice changed keys and sign-ins.
//
//   credentials::Service service(std::make_shared<SealedKeyStore>(keys), app_settings);
//   service.SetCatalog(std::make_shared<FunctionCatalog>(provider_enabled, credential_groups));
//   PLUVO_ASSIGN_OR_RETURN(APIKeyList list, service.SetAPIKey(ctx, "openai", " sk-... "));
//   uint64_t seen = service.Revision();   // one more after that write
//
// Values are never logged and never answered by the listing, which shows MaskAPIKey only.
// Thread-safe: one mutex serialises the stores, the revision and the subscribers; the
// catalog is called outside it, so it may call back into the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/credentials/change_channel.h"
#include "services/server/internal/service/credentials/errors.h"
#include "services/server/internal/service/credentials/login_account.h"
#include "services/server/internal/service/credentials/records.h"
#include "services/server/internal/service/credentials/stores.h"
#include "services/server/internal/service/settings/credential_reader.h"

namespace pluvo::service::credentials {

// Providers listed first, in this order; every other row keeps its catalog order after them.
inline constexpr std::string_view kProviderPriority[] = {"openrouter", "openai",   "google",
                                                         "minimax",    "deepseek", "volcengine",
                                                         "aliyun",     "jimeng",   "libtv"};

inline constexpr std::string_view kCapabilityGeneration = "generation";
inline constexpr std::string_view kCredentialKindAPIKey = "apiKey";
inline constexpr std::string_view kCredentialKindOAuth = "oauth";
// The prefix of the marker a confirmed sign-in leaves in its slot.
inline constexpr std::string_view kSignInMarkerPrefix = "oauth:";

// The only form in which a stored key is shown: bullets, and its last 4 bytes only when it
// is 16 bytes or more; empty for an empty value.
std::string MaskAPIKey(std::string_view value);

class Service final : public settings::CredentialReader {
 public:
  // Either store may be null; the operations that need it then fail with its sentinel.
  Service(std::shared_ptr<APIKeyStore> store, std::shared_ptr<IdentityStore> identities);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- Slots.
  Result<StoredCredential> Get(std::string_view slot) override;
  Error Set(std::string_view slot, std::string_view value);
  Error Clear(std::string_view slot);
  uint64_t Revision() const { return revision_.load(); }
  // At most one pending change; cancel may be called any number of times and closes the
  // channel once.
  std::pair<std::shared_ptr<ChangeChannel>, std::function<void()>> SubscribeChanges();

  void SetCatalog(std::shared_ptr<const Catalog> catalog);

  // --- API keys. Each first answers the context's error when it has ended.
  Result<StoredCredential> GetAPIKey(const Context& ctx, std::string_view provider_id);
  Result<APIKeyList> ListAPIKeys(const Context& ctx);
  // The value is stored as given (the key store trims it).
  Result<APIKeyList> SetAPIKey(const Context& ctx, std::string_view provider_id,
                               std::string_view value);
  Result<APIKeyList> ClearAPIKey(const Context& ctx, std::string_view provider_id);
  // The credentials of every enabled provider group, one row per credential id (the first
  // enabled group's), in provider order, with nothing read from the slots.
  std::vector<APIKeyProvider> APIKeyProviders() const;
  std::pair<APIKeyProvider, bool> FindAPIKeyProvider(std::string_view provider_id) const;
  // The first non-empty label of a credential with this id in any group, else the id.
  std::string ProviderLabel(std::string_view provider_id) const;

  // --- Sign-in accounts: the marker lives in slot, the identity under the setting key.
  LoginAccount Account(std::string slot, std::string key) {
    return LoginAccount(this, std::move(slot), std::move(key));
  }

 private:
  friend class LoginAccount;

  std::shared_ptr<const Catalog> CatalogRef() const;
  Result<APIKeyProvider> WritableProvider(std::string_view provider_id) const;
  void PublishLocked();  // under mu_

  mutable std::mutex mu_;  // guards every field below
  std::shared_ptr<APIKeyStore> store_;
  std::shared_ptr<IdentityStore> identities_;
  std::shared_ptr<const Catalog> catalog_;
  std::atomic<uint64_t> revision_{0};  // written under mu_, read without it
  std::set<std::shared_ptr<ChangeChannel>> subscribers_;
};

}  // namespace pluvo::service::credentials
