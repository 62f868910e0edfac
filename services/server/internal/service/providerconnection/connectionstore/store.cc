/*
 * Keeps one owner's connections as a single JSON array in an app setting and edits it by reading,
 * changing and rewriting the whole array. Call routes each operation: "list" only reads, the
 * others go through Mutate, and a bound guard wraps deletions and hears of successful creates and
 * updates. mu_ covers the stored list and guard_mu_ only the guard pointer. Guard methods are
 * called without mu_ held, because the removal step and List take it themselves. MakeAdapter
 * exposes all this as plain callbacks.
 */
#include "services/server/internal/service/providerconnection/connectionstore/store.h"

#include <algorithm>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/providerconnection/connectionstore/endpoint.h"

namespace pluvo::service::providerconnection::connectionstore {

const Error& ErrStorageUnavailable() {
  static const Error err = Sentinel("connection storage unavailable");
  return err;
}
const Error& ErrConnectionUnavailable() {
  static const Error err = Sentinel("connection unavailable");
  return err;
}
const Error& ErrInvalidMutation() {
  static const Error err = Sentinel("invalid connection mutation");
  return err;
}
const Error& ErrRemoteAccessConfirmation() {
  static const Error err = Sentinel("remote access confirmation required");
  return err;
}
const Error& ErrInvalidConnection() {
  static const Error err = Sentinel("invalid connection");
  return err;
}

namespace {

// 26 characters of the RFC 4648 base32 alphabet from 130 random bits.
Result<std::string> NewConnectionID() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, crypto::RandomBytes(26));
  std::string id;
  id.reserve(26);
  // The low five bits pick one of 32 characters, and 256 is a multiple of 32, so each is equally
  // likely; byte 0xFF gives index 31, '7'.
  for (unsigned char b : bytes) id.push_back(kAlphabet[b & 31]);
  return id;
}

}  // namespace

bool Adapter::Allows(std::string_view plugin_id, const ConnectionManagement* declaration) const {
  // The resource ids must be equal even when empty: an empty one matches only an empty one.
  return declaration != nullptr && plugin_id == owner_id && declaration->store_id == store_id &&
         declaration->managed_resource_id == resource_id && static_cast<bool>(call);
}

Adapter Store::MakeAdapter(std::shared_ptr<Store> store, std::string store_id,
                           std::string resource_id, Error conflict) {
  Adapter adapter;
  adapter.owner_id = store->owner();
  adapter.store_id = std::move(store_id);
  adapter.resource_id = std::move(resource_id);
  adapter.conflict = std::move(conflict);
  // Each callback captures the shared pointer, so the store lives as long as any copy of the
  // adapter's callbacks.
  adapter.call = [store](const Context& ctx, std::string_view operation,
                         const ConnectionStoreRequest& request) {
    return store->Call(ctx, operation, request);
  };
  adapter.list = [store](const Context& ctx) { return store->List(ctx); };
  adapter.bind_guard = [store](std::shared_ptr<Guard> guard) {
    store->BindGuard(std::move(guard));
  };
  return adapter;
}

Store::Store(std::shared_ptr<Settings> settings, std::string owner)
    : settings_(std::move(settings)), owner_(std::move(owner)) {}

void Store::BindGuard(std::shared_ptr<Guard> guard) {
  std::lock_guard lock(guard_mu_);
  guard_ = std::move(guard);
}

// Returns a copy of the pointer, so a guard in use stays alive even if BindGuard replaces it
// meanwhile.
std::shared_ptr<Guard> Store::guard() const {
  std::lock_guard lock(guard_mu_);
  return guard_;
}

// The caller must hold mu_. The null check here also covers Mutate, which reads first and later
// uses settings_ unchecked.
Result<std::vector<StoredConnection>> Store::ReadLocked() {
  if (!settings_) return ErrStorageUnavailable();
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> raw, settings_->GetAppSetting(SettingKey()));
  std::vector<StoredConnection> list;
  // A missing or blank setting is an empty list, but unreadable text is an error, which stops
  // Mutate before it could overwrite that text.
  if (raw && !strings::TrimSpace(*raw).empty()) {
    PLUVO_TRY(json::UnmarshalComplete(*raw, &list));
  }
  return list;
}

Result<std::vector<StoredConnection>> Store::List(const Context&) {
  std::lock_guard lock(mu_);
  return ReadLocked();
}

Result<StoreResult> Store::Call(const Context& ctx, std::string_view operation,
                                const ConnectionStoreRequest& request) {
  if (operation == "list") {
    PLUVO_ASSIGN_OR_RETURN(std::vector<StoredConnection> list, List(ctx));
    return StoreResult(std::move(list));
  }
  std::shared_ptr<Guard> bound = guard();
  if (operation == "delete" && bound) {
    // The guard's lock comes first; the store's lock is taken inside the removal step.
    PLUVO_TRY(bound->Delete(ctx, request.id,
                            [&]() -> Error { return Mutate(operation, request).error(); }));
    // mu_ was released after the removal, so this fresh read may already include another caller's
    // change.
    PLUVO_ASSIGN_OR_RETURN(std::vector<StoredConnection> list, List(ctx));
    return StoreResult(std::move(list));
  }
  Result<StoreResult> out = Mutate(operation, request);
  if (out.ok() && bound && (operation == "create" || operation == "update")) {
    bound->Refresh(ctx);
  }
  return out;
}

Result<StoreResult> Store::Mutate(std::string_view operation,
                                  const ConnectionStoreRequest& request) {
  // Held from the read to the write, so two concurrent edits through this store cannot overwrite
  // each other's result.
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::vector<StoredConnection> list, ReadLocked());
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const StoredConnection& c) { return c.id == request.id; });

  if (operation == "resolve") {
    // A disabled connection gives the same error as an unknown id.
    if (found == list.end() || !found->enabled) return ErrConnectionUnavailable();
    return StoreResult(*found);
  }
  if (operation == "delete") {
    if (found == list.end()) return ErrConnectionUnavailable();
    list.erase(found);
  } else {
    if ((operation != "create" && operation != "update") || !request.mutation) {
      return ErrInvalidMutation();
    }
    const auto& mutation = *request.mutation;
    // Edits go to a separate value, and the list changes only once every check has passed.
    StoredConnection edited;
    if (operation == "create") {
      PLUVO_ASSIGN_OR_RETURN(edited.id, NewConnectionID());
      edited.enabled = true;
    } else {
      if (found == list.end()) return ErrConnectionUnavailable();
      edited = *found;
    }
    // Fields absent from the mutation keep their value, so an update may carry just one of them.
    if (mutation.name) edited.name = strings::TrimSpaceCopy(*mutation.name);
    if (mutation.enabled) edited.enabled = *mutation.enabled;
    if (mutation.endpoint) {
      PLUVO_ASSIGN_OR_RETURN(URL url, ParseEndpoint(*mutation.endpoint));
      if (!IsLoopbackHost(url.host) && !mutation.confirm_remote_access) {
        return ErrRemoteAccessConfirmation();
      }
      edited.endpoint = *mutation.endpoint;
    }
    // Checked on the final value, so a create without a name or endpoint fails here too. The limit
    // counts bytes after trimming: 120 pass, 121 fail.
    if (edited.name.empty() || edited.name.size() > kMaxNameBytes || edited.endpoint.empty()) {
      return ErrInvalidConnection();
    }
    if (operation == "create") {
      list.push_back(std::move(edited));
    } else {
      *found = std::move(edited);
    }
  }
  Error written = settings_->SetAppSetting(SettingKey(), json::Marshal(list));
  if (written) return written;
  return StoreResult(std::move(list));
}

}  // namespace pluvo::service::providerconnection::connectionstore
