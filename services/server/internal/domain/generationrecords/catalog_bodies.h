// What clients choose models from and what the queue settings view shows: the model list
// with its catalog sources and voice previews, and the queue groups with their limits,
// activity and routes (filled from the registry's queue inspection by the generation
// facade).
//
//   GenerationQueueGroup group{.id = QueueGroupID("p", "conn-1", ""), .plugin_id = "p"};
//   group.limit_mode = "unlimited";   // max_concurrent stays absent, written as null
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/generationengine/catalog.h"
#include "services/server/internal/domain/generationrecords/preview_bodies.h"

namespace pluvo::domain::generationrecords {

struct GenerationModelsResponse {
  std::vector<generationengine::ModelFamily> families;
  std::vector<generationengine::ModelVersion> versions;
  std::vector<generationengine::ModelRoute> routes;
  std::vector<generationengine::ProviderInfo> providers;
  std::vector<generationengine::CatalogSourceStatus> sources;
  std::vector<GenerationVoicePreviewAsset> voice_previews;
  bool local_catalog_pending = false;  // the plug-in catalogs are still loading

  using M = GenerationModelsResponse;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("families", &M::families), json::Field("versions", &M::versions),
      json::Field("routes", &M::routes), json::Field("providers", &M::providers),
      json::Field("sources", &M::sources, json::kOmitEmpty),
      json::Field("voicePreviews", &M::voice_previews, json::kOmitEmpty),
      json::Field("localCatalogPending", &M::local_catalog_pending, json::kOmitEmpty));
};

struct GenerationQueueRoute {
  std::string id;
  std::string label;
  std::string kind;
  std::string status;

  bool operator==(const GenerationQueueRoute&) const = default;

  using R = GenerationQueueRoute;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &R::id), json::Field("label", &R::label),
                      json::Field("kind", &R::kind), json::Field("status", &R::status));
};

struct GenerationQueueRateLimit {
  int64_t value = 0;
  std::string unit;  // "RPS", "RPM" or "IPM"

  bool operator==(const GenerationQueueRateLimit&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("value", &GenerationQueueRateLimit::value),
                      json::Field("unit", &GenerationQueueRateLimit::unit));
};

struct GenerationQueueGroup {
  std::string id;  // QueueGroupID of the group's key
  std::string plugin_id;
  std::vector<std::string> credential_ids;
  std::string route_id;
  std::string target_id;
  std::string label;
  std::string target_label;
  std::string scope;
  std::string policy_source;
  std::string catalog_state;
  std::string limit_mode;                 // "limited" with a positive limit, else "unlimited"
  std::optional<int64_t> max_concurrent;  // the limit when "limited"; written as null otherwise
  int64_t occupied = 0;                   // slots in use
  int64_t waiting = 0;
  std::optional<GenerationQueueRateLimit> rate_limit;
  bool rate_limited = false;
  std::string reference;
  std::string reference_url;
  std::vector<GenerationQueueRoute> routes;

  bool operator==(const GenerationQueueGroup&) const = default;

  using G = GenerationQueueGroup;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &G::id), json::Field("pluginId", &G::plugin_id),
      json::Field("credentialIds", &G::credential_ids),
      json::Field("routeId", &G::route_id, json::kOmitEmpty),
      json::Field("targetId", &G::target_id, json::kOmitEmpty), json::Field("label", &G::label),
      json::Field("targetLabel", &G::target_label, json::kOmitEmpty),
      json::Field("scope", &G::scope), json::Field("policySource", &G::policy_source),
      json::Field("catalogState", &G::catalog_state), json::Field("limitMode", &G::limit_mode),
      json::Field("maxConcurrent", &G::max_concurrent), json::Field("occupied", &G::occupied),
      json::Field("waiting", &G::waiting),
      json::Field("rateLimit", &G::rate_limit, json::kOmitEmpty),
      json::Field("rateLimited", &G::rate_limited), json::Field("reference", &G::reference),
      json::Field("referenceUrl", &G::reference_url, json::kOmitEmpty),
      json::Field("routes", &G::routes));
};

struct GenerationQueuesResponse {
  uint64_t revision = 0;      // of the stored user limits
  bool configurable = false;  // user limits may be stored
  std::string observed_at;    // RFC 3339 with fractional seconds
  std::string state;
  std::vector<GenerationQueueGroup> groups;

  using Q = GenerationQueuesResponse;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("revision", &Q::revision), json::Field("configurable", &Q::configurable),
      json::Field("observedAt", &Q::observed_at), json::Field("state", &Q::state),
      json::Field("groups", &Q::groups));
};

// The id of a queue group: the compact JSON text of [plug-in id, target id, route id], empty
// texts included.
std::string QueueGroupID(std::string_view plugin_id, std::string_view target_id,
                         std::string_view route_id);

}  // namespace pluvo::domain::generationrecords
