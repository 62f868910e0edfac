/*
 * Guards slot reads and writes with one mutex and turns each write the store accepts into a new
 * revision. Set and Clear reach the store first, then PublishLocked raises the counter and offers
 * it to the subscribers under the same lock, so offers go out in revision order.
 */
#include "services/server/internal/service/credentials/service.h"

#include "services/server/internal/platform/secretbox/mask.h"

namespace pluvo::service::credentials {

std::string MaskAPIKey(std::string_view value) { return platform::secretbox::MaskSecret(value); }

Service::Service(std::shared_ptr<APIKeyStore> store, std::shared_ptr<IdentityStore> identities)
    : store_(std::move(store)), identities_(std::move(identities)) {}

void Service::PublishLocked() {
  // The separate load and store lose no count only because callers hold mu_.
  const uint64_t revision = revision_.load() + 1;
  revision_.store(revision);
  for (const std::shared_ptr<ChangeChannel>& subscriber : subscribers_) {
    subscriber->Offer(Change{.revision = revision});
  }
}

Result<StoredCredential> Service::Get(std::string_view slot) {
  std::lock_guard lock(mu_);
  if (!store_) return ErrCredentialStoreUnavailable;
  return store_->Get(slot);
}

Error Service::Set(std::string_view slot, std::string_view value) {
  std::lock_guard lock(mu_);
  if (!store_) return ErrCredentialStoreUnavailable;
  // A failed write returns here, leaving the revision unchanged and subscribers unnotified.
  PLUVO_TRY(store_->Set(slot, value));
  PublishLocked();
  return Error();
}

Error Service::Clear(std::string_view slot) {
  std::lock_guard lock(mu_);
  if (!store_) return ErrCredentialStoreUnavailable;
  PLUVO_TRY(store_->Clear(slot));
  PublishLocked();
  return Error();
}

std::pair<std::shared_ptr<ChangeChannel>, std::function<void()>> Service::SubscribeChanges() {
  auto channel = std::make_shared<ChangeChannel>();
  {
    std::lock_guard lock(mu_);
    subscribers_.insert(channel);
  }
  auto once = std::make_shared<std::once_flag>();
  // Copies of cancel share one flag and keep the channel alive, but only borrow the service: the
  // first call must come before its destruction.
  std::function<void()> cancel = [this, channel, once] {
    std::call_once(*once, [&] {
      {
        std::lock_guard lock(mu_);
        subscribers_.erase(channel);
      }
      channel->Close();
    });
  };
  return {channel, std::move(cancel)};
}

void Service::SetCatalog(std::shared_ptr<const Catalog> catalog) {
  std::lock_guard lock(mu_);
  catalog_ = std::move(catalog);
}

// Returns its own reference, so the catalog can be used after mu_ is released.
std::shared_ptr<const Catalog> Service::CatalogRef() const {
  std::lock_guard lock(mu_);
  return catalog_;
}

}  // namespace pluvo::service::credentials
