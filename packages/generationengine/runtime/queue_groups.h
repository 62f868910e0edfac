// The queue groups a user can see or tune, as the registry's InspectQueues describes them:
// every live group of the scheduler and every group the registered plug-ins, their catalogs
// and their connections would use, each with the routes it serves and where its policy
// comes from.
//
//   for (const QueueInspection& group : registry.InspectQueues()) {
//     Show(group.label, group.limit, group.catalog_state, group.routes);
//   }
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/generationengine/queue_policy.h"
#include "packages/generationengine/runtime/queue_status.h"
#include "packages/generationengine/vocabulary.h"

namespace pluvo::generationengine::runtime {

inline constexpr std::string_view kQueueInspectionScopeModel = "model";
inline constexpr std::string_view kPolicySourceRuntime = "runtime";
inline constexpr std::string_view kPolicySourceConnection = "connection";
inline constexpr std::string_view kPolicySourceModel = "model";
inline constexpr std::string_view kCatalogStateStatic = "static";
// A live group that no current route, catalog source or connection explains.
inline constexpr std::string_view kCatalogStateRemoved = "removed";
inline constexpr std::string_view kReferenceLocalGuard = "local-guard";

// One route a queue group serves.
struct QueueRoute {
  std::string id;
  std::string label;  // the version's label, else the route's, else its id
  Kind kind;
  RouteStatus status;

  bool operator==(const QueueRoute&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &QueueRoute::id), json::Field("label", &QueueRoute::label),
      json::Field("kind", &QueueRoute::kind), json::Field("status", &QueueRoute::status));
};

// One queue group: its live state at the top level, then what explains it.
struct QueueInspection : QueueStatus {
  std::string scope;  // "plugin", "connection" or "model"
  std::string target_label;
  // "static", "removed" or the state of the catalog source or connection partition
  std::string catalog_state;
  std::string policy_source;       // "runtime", "connection" or "model"
  std::vector<QueueRoute> routes;  // by id
  std::optional<QueueRateLimit> rate_limit;
  std::string reference;  // the route policy's, else "local-guard"
  std::string reference_url;
  std::vector<std::string> credential_ids;  // in declaration order

  bool operator==(const QueueInspection&) const = default;

  using Q = QueueInspection;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("label", &Q::label), json::Field("pluginId", &Q::plugin_id),
      json::Field("targetId", &Q::target_id, json::kOmitEmpty),
      json::Field("routeId", &Q::route_id, json::kOmitEmpty), json::Field("limit", &Q::limit),
      json::Field("active", &Q::active), json::Field("waiting", &Q::waiting),
      json::Field("rateLimited", &Q::rate_limited), json::Field("scope", &Q::scope),
      json::Field("targetLabel", &Q::target_label, json::kOmitEmpty),
      json::Field("catalogState", &Q::catalog_state),
      json::Field("policySource", &Q::policy_source), json::Field("routes", &Q::routes),
      json::Field("rateLimit", &Q::rate_limit, json::kOmitEmpty),
      json::Field("reference", &Q::reference),
      json::Field("referenceUrl", &Q::reference_url, json::kOmitEmpty),
      json::Field("credentialIds", &Q::credential_ids));
};

}  // namespace pluvo::generationengine::runtime
