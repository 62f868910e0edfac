// Store: one plug-in's connections, kept as a JSON array in the app setting
// "plugin.connections.<plug-in id>", with the operations "list", "create", "update",
// "delete" and "resolve" of the plug-in connection store.
//
//   connectionstore::Store store(settings, "acme.render");
//   PLUVO_ASSIGN_OR_RETURN(StoreResult out, store.Call(ctx, "create", request));
//   PLUVO_ASSIGN_OR_RETURN(std::vector<StoredConnection> all, store.List(ctx));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/connections.h"
#include "services/server/internal/service/settings/app_setting_store.h"

namespace pluvo::service::providerconnection::connectionstore {

using StoredConnection = modelplugins::pluginapi::StoredConnection;
using ConnectionStoreRequest = modelplugins::pluginapi::ConnectionStoreRequest;

inline constexpr std::string_view kSettingPrefix = "plugin.connections.";
inline constexpr size_t kMaxNameBytes = 120;

const Error& ErrStorageUnavailable();        // "connection storage unavailable"
const Error& ErrConnectionUnavailable();     // "connection unavailable"
const Error& ErrInvalidMutation();           // "invalid connection mutation"
const Error& ErrRemoteAccessConfirmation();  // "remote access confirmation required"
const Error& ErrInvalidConnection();         // "invalid connection"

// The app settings the list lives in.
using Settings = ::pluvo::service::settings::AppSettingStore;

// What the host asks before a connection is removed and after the list changed.
class Guard {
 public:
  virtual ~Guard() = default;
  // Runs remove unless work still uses the connection.
  virtual Error Delete(const Context& ctx, const std::string& connection_id,
                       const std::function<Error()>& remove) = 0;
  virtual void Refresh(const Context& ctx) = 0;
};

// The answer of Call: the list, or the one connection "resolve" found.
using StoreResult = std::variant<std::vector<StoredConnection>, StoredConnection>;

using ConnectionManagement = modelplugins::pluginapi::ConnectionManagement;

// One plug-in's store as the plug-in host gets it.
struct Adapter {
  std::string owner_id;
  std::string store_id;
  std::string resource_id;  // the declared managed runtime resource, possibly empty
  Error conflict;           // what a guard wraps when it refuses a deletion
  std::function<Result<StoreResult>(const Context&, std::string_view operation,
                                    const ConnectionStoreRequest&)>
      call;
  std::function<Result<std::vector<StoredConnection>>(const Context&)> list;
  std::function<void(std::shared_ptr<Guard>)> bind_guard;

  // Whether the adapter serves this plug-in's declared store.
  bool Allows(std::string_view plugin_id, const ConnectionManagement* declaration) const;
};

class Store {
 public:
  Store(std::shared_ptr<Settings> settings, std::string owner);

  const std::string& owner() const { return owner_; }
  std::string SettingKey() const { return std::string(kSettingPrefix) + owner_; }

  [[nodiscard]] Result<std::vector<StoredConnection>> List(const Context& ctx);
  [[nodiscard]] Result<StoreResult> Call(const Context& ctx, std::string_view operation,
                                         const ConnectionStoreRequest& request);
  void BindGuard(std::shared_ptr<Guard> guard);

  // The store as the adapter of its owner's declared store.
  static Adapter MakeAdapter(std::shared_ptr<Store> store, std::string store_id,
                             std::string resource_id, Error conflict);

 private:
  Result<std::vector<StoredConnection>> ReadLocked();
  Result<StoreResult> Mutate(std::string_view operation, const ConnectionStoreRequest& request);
  std::shared_ptr<Guard> guard() const;

  mutable std::mutex mu_;
  std::shared_ptr<Settings> settings_;
  std::string owner_;
  mutable std::mutex guard_mu_;
  std::shared_ptr<Guard> guard_;
};

}  // namespace pluvo::service::providerconnection::connectionstore
