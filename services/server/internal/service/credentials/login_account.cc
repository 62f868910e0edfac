/*
 * Keeps a sign-in as two records, an identity in the app settings and a marker in the key store.
 * Each method holds the Service's mutex from its first check to its last write, so calls on the
 * same service do not interleave. The stores are checked before the first write, except where
 * Reset needs no identity store.
 */
#include "services/server/internal/service/credentials/login_account.h"

#include <chrono>

#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "services/server/internal/service/credentials/service.h"

namespace pluvo::service::credentials {

Result<std::string> LoginAccount::Stored(const Context& ctx) const {
  std::lock_guard lock(service_->mu_);
  PLUVO_TRY(ctx.Err());
  if (!service_->identities_) return ErrIdentityStoreUnavailable;
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> identity,
                         service_->identities_->GetAppSetting(key_));
  return identity.value_or("");
}

Error LoginAccount::Confirm(const Context& ctx, const std::string& identity) {
  std::lock_guard lock(service_->mu_);
  PLUVO_TRY(ctx.Err());
  if (!service_->identities_) return ErrIdentityStoreUnavailable;
  if (!service_->store_) return ErrCredentialStoreUnavailable;
  if (strings::TrimSpace(identity).empty()) return ErrIdentityRequired;
  PLUVO_TRY(service_->identities_->SetAppSetting(key_, identity));
  // Published before the marker is tried, because the identity write stands even if the next one
  // fails.
  service_->PublishLocked();
  // Whole seconds keep fractions out of the marker text.
  const std::string marker = std::string(kSignInMarkerPrefix) +
                             FormatRFC3339(Time::Now().Truncate(std::chrono::seconds(1)));
  PLUVO_TRY(service_->store_->Set(slot_, marker));
  service_->PublishLocked();
  return Error();
}

Error LoginAccount::Reset(const Context& ctx, bool clear_identity) {
  std::lock_guard lock(service_->mu_);
  PLUVO_TRY(ctx.Err());
  if (!service_->store_) return ErrCredentialStoreUnavailable;
  // Without this flag Reset works even when there is no identity store.
  if (clear_identity) {
    if (!service_->identities_) return ErrIdentityStoreUnavailable;
    PLUVO_TRY(service_->identities_->ClearAppSetting(key_));
    service_->PublishLocked();
  }
  PLUVO_TRY(service_->store_->Clear(slot_));
  service_->PublishLocked();
  return Error();
}

}  // namespace pluvo::service::credentials
