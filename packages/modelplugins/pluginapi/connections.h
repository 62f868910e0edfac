// Connection management: the declaration that a plug-in manages user connections through a
// host connection store, the connection list its list action returns, and the records of
// the "connection-store@1" host service.
//
//   PLUVO_TRY(manifest.connections->Validate(*manifest.management));
//   PLUVO_TRY(result.connections->Validate(*manifest.management));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/modelplugins/pluginapi/localized_text.h"
#include "packages/modelplugins/pluginapi/management.h"

namespace pluvo::modelplugins::pluginapi {

inline constexpr std::string_view kConnectionsService = "plugin-connections@1";
inline constexpr std::string_view kConnectionStoreService = "connection-store@1";

// The manifest's connections member.
struct ConnectionManagement {
  std::string service;
  std::string store_id;  // the host connection store the plug-in uses
  std::string list;      // the read-only action that lists the connections
  std::string managed_resource_id;

  Error Validate(const ToolManagement& management) const;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("service", &ConnectionManagement::service),
                      json::Field("storeId", &ConnectionManagement::store_id),
                      json::Field("list", &ConnectionManagement::list),
                      json::Field("managedResourceId", &ConnectionManagement::managed_resource_id,
                                  json::kOmitEmpty));
};

struct ConnectionItem {
  std::string id;
  LocalizedText title;
  LocalizedText description;
  std::string endpoint;
  LocalizedText status;
  std::string tone;  // success, info, warning, error, muted
  bool available = false;
  std::vector<std::string> capabilities;
  std::vector<ManagementButton> actions;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ConnectionItem::id), json::Field("title", &ConnectionItem::title),
      json::Field("description", &ConnectionItem::description, json::kOmitEmpty),
      json::Field("endpoint", &ConnectionItem::endpoint, json::kOmitEmpty),
      json::Field("status", &ConnectionItem::status), json::Field("tone", &ConnectionItem::tone),
      json::Field("available", &ConnectionItem::available),
      json::Field("capabilities", &ConnectionItem::capabilities),
      json::Field("actions", &ConnectionItem::actions, json::kOmitEmpty));
};

// What a list action returns inside a control result.
struct ConnectionList {
  std::vector<ConnectionItem> items;
  std::vector<ManagementButton> actions;

  Error Validate(const ToolManagement& management) const;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("items", &ConnectionList::items),
                      json::Field("actions", &ConnectionList::actions, json::kOmitEmpty));
};

// Absent optional members leave the stored values as they are.
struct ConnectionMutation {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> endpoint;
  std::optional<bool> enabled;
  bool confirm_remote_access = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &ConnectionMutation::id, json::kOmitEmpty),
                      json::Field("name", &ConnectionMutation::name, json::kOmitEmpty),
                      json::Field("endpoint", &ConnectionMutation::endpoint, json::kOmitEmpty),
                      json::Field("enabled", &ConnectionMutation::enabled, json::kOmitEmpty),
                      json::Field("confirmRemoteAccess", &ConnectionMutation::confirm_remote_access,
                                  json::kOmitEmpty));
};

// The input of a "connection-store@1" method.
struct ConnectionStoreRequest {
  std::string id;
  bool start = false;
  std::string action;
  std::optional<ConnectionMutation> mutation;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &ConnectionStoreRequest::id, json::kOmitEmpty),
                      json::Field("start", &ConnectionStoreRequest::start, json::kOmitEmpty),
                      json::Field("action", &ConnectionStoreRequest::action, json::kOmitEmpty),
                      json::Field("mutation", &ConnectionStoreRequest::mutation, json::kOmitEmpty));
};

// A connection as the host store keeps it.
struct StoredConnection {
  std::string id;
  std::string name;
  std::string endpoint;
  bool enabled = false;
  bool managed = false;
  int64_t max_concurrent = 0;

  bool operator==(const StoredConnection&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &StoredConnection::id), json::Field("name", &StoredConnection::name),
      json::Field("endpoint", &StoredConnection::endpoint),
      json::Field("enabled", &StoredConnection::enabled),
      json::Field("managed", &StoredConnection::managed),
      json::Field("maxConcurrent", &StoredConnection::max_concurrent));
};

}  // namespace pluvo::modelplugins::pluginapi
