// ComfyUI: the ComfyUI servers the built-in ComfyUI model plug-in may use. The managed local
// server ("managed-local", run by the local runtime manager) comes first and is never
// stored; the servers the user adds live in the settings database.
//
//   comfyui::ComfyUI service(std::make_shared<comfyui::RepositoryConnectionStore>(repo));
//   service.SetManagedEndpoints(endpoints);
//   PLUVO_ASSIGN_OR_RETURN(ComfyUIConnectionsResponse all, service.CreateComfyUIConnection(ctx,
//   m)); PLUVO_ASSIGN_OR_RETURN(connectionstore::StoreResult r, service.PluginStore(ctx, "resolve",
//   req));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/settings/comfyui_connection_repository.h"
#include "services/server/internal/repository/settings/models.h"
#include "services/server/internal/service/providerconnection/connectionstore/store.h"

namespace pluvo::service::providerconnection::comfyui {

using ConnectionModel = repository::settings::ComfyUIConnectionModel;

inline constexpr std::string_view kManagedConnectionID = "managed-local";
inline constexpr std::string_view kManagedConnectionName = "Pluvo 本地 ComfyUI";
inline constexpr size_t kMaxNameBytes = 80;
inline constexpr size_t kMaxBaseURLBytes = 4096;

const Error& ErrStoreUnavailable();    // "ComfyUI connection store is unavailable"
const Error& ErrNotFound();            // "ComfyUI connection not found"
const Error& ErrInvalid();             // "ComfyUI connection is invalid"
const Error& ErrAlreadyExists();       // "ComfyUI connection already exists"
const Error& ErrRuntimeUnavailable();  // "runtime is unavailable"

struct ComfyUIConnection {
  std::string id;
  std::string name;
  std::string base_url;
  std::string source;  // "managed" or "user"
  bool enabled = false;
  bool managed = false;
  int64_t max_concurrency = 0;

  bool operator==(const ComfyUIConnection&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ComfyUIConnection::id), json::Field("name", &ComfyUIConnection::name),
      json::Field("baseURL", &ComfyUIConnection::base_url, json::kOmitEmpty),
      json::Field("source", &ComfyUIConnection::source),
      json::Field("enabled", &ComfyUIConnection::enabled),
      json::Field("managed", &ComfyUIConnection::managed),
      json::Field("maxConcurrency", &ComfyUIConnection::max_concurrency));
};

// Absent members leave the stored values as they are.
struct ComfyUIConnectionMutation {
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<bool> enabled;
  bool confirm_remote_access = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &ComfyUIConnectionMutation::name, json::kOmitEmpty),
      json::Field("baseURL", &ComfyUIConnectionMutation::base_url, json::kOmitEmpty),
      json::Field("enabled", &ComfyUIConnectionMutation::enabled, json::kOmitEmpty),
      json::Field("confirmRemoteAccess", &ComfyUIConnectionMutation::confirm_remote_access,
                  json::kOmitEmpty));
};

struct ComfyUIConnectionsResponse {
  std::vector<ComfyUIConnection> connections;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("connections", &ComfyUIConnectionsResponse::connections));
};

// The stored user connections.
class ComfyUIConnectionStore {
 public:
  virtual ~ComfyUIConnectionStore() = default;
  virtual Result<bool> DeleteComfyUIConnection(std::string_view id) = 0;
  // sqldb::ErrRecordNotFound() when there is no such row.
  virtual Result<ConnectionModel> GetComfyUIConnection(std::string_view id) = 0;
  virtual Result<std::vector<ConnectionModel>> ListComfyUIConnections() = 0;
  virtual Error UpsertComfyUIConnection(const ConnectionModel& connection) = 0;
};

// The store over the settings database's comfyui_connections table.
class RepositoryConnectionStore final : public ComfyUIConnectionStore {
 public:
  explicit RepositoryConnectionStore(
      std::shared_ptr<repository::settings::ComfyUIConnectionRepository> repo)
      : repo_(std::move(repo)) {}
  Result<bool> DeleteComfyUIConnection(std::string_view id) override;
  Result<ConnectionModel> GetComfyUIConnection(std::string_view id) override;
  Result<std::vector<ConnectionModel>> ListComfyUIConnections() override;
  Error UpsertComfyUIConnection(const ConnectionModel& connection) override;

 private:
  std::shared_ptr<repository::settings::ComfyUIConnectionRepository> repo_;
};

// The managed local server's address: CurrentEndpoint never starts it, ResolveEndpoint may.
class ManagedComfyUIEndpoints {
 public:
  virtual ~ManagedComfyUIEndpoints() = default;
  virtual Result<std::string> CurrentEndpoint(const Context& ctx) = 0;
  virtual Result<std::string> ResolveEndpoint(const Context& ctx) = 0;
};

class ComfyUI {
 public:
  explicit ComfyUI(std::shared_ptr<ComfyUIConnectionStore> store);

  void SetManagedEndpoints(std::shared_ptr<ManagedComfyUIEndpoints> endpoints);
  // The generation runtime's guard: vetoes deletions in use and refreshes its snapshot.
  void SetComfyUIPluginConnections(std::shared_ptr<connectionstore::Guard> guard);

  [[nodiscard]] Result<ComfyUIConnectionsResponse> ListComfyUIConnections(const Context& ctx);
  [[nodiscard]] Result<ComfyUIConnectionsResponse> CreateComfyUIConnection(
      const Context& ctx, const ComfyUIConnectionMutation& mutation);
  [[nodiscard]] Result<ComfyUIConnectionsResponse> UpdateComfyUIConnection(
      const Context& ctx, std::string_view id, const ComfyUIConnectionMutation& mutation);
  [[nodiscard]] Result<ComfyUIConnectionsResponse> DeleteComfyUIConnection(const Context& ctx,
                                                                           std::string_view id);

  // The plug-in connection store operations "list", "create", "update", "delete", "resolve".
  [[nodiscard]] Result<connectionstore::StoreResult> PluginStore(
      const Context& ctx, std::string_view operation,
      const connectionstore::ConnectionStoreRequest& request);

 private:
  std::shared_ptr<ManagedComfyUIEndpoints> endpoints() const;
  std::shared_ptr<connectionstore::Guard> guard() const;
  Error CheckUnique(std::string_view base_url, std::string_view except_id);
  Result<std::vector<connectionstore::StoredConnection>> StoredList(const Context& ctx);

  std::shared_ptr<ComfyUIConnectionStore> store_;
  mutable std::mutex bind_mu_;  // guards only the two late-bound collaborators
  std::shared_ptr<ManagedComfyUIEndpoints> endpoints_;
  std::shared_ptr<connectionstore::Guard> guard_;
};

// "http(s)://host[:port]..." checked for a user connection: local addresses pass, others
// need the confirmation. The text is kept as given.
[[nodiscard]] Error ValidateUserEndpoint(std::string_view base_url, bool confirm_remote_access);

}  // namespace pluvo::service::providerconnection::comfyui
