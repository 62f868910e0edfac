// The queue declarations of a plug-in (its default concurrency, per-route overrides and rate
// limits) and the resolved identity and limit of one queue group. Concurrency limits use 0
// for unlimited; a bounded limit lies in 1-128.
//
//   QueueRateLimit rate{.value = 3, .unit = "RPS"};
//   std::chrono::nanoseconds spacing = rate.Interval();   // 333,333,334 ns
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "packages/base/json_record.h"

namespace pluvo::generationengine {

inline constexpr std::string_view kQueueScopePlugin = "plugin";
inline constexpr std::string_view kQueueScopeConnection = "connection";
inline constexpr std::string_view kLimitModeLimited = "limited";
inline constexpr std::string_view kLimitModeUnlimited = "unlimited";

// The plug-in's default concurrency: one pool for the plug-in, or one per execution target.
struct QueuePolicy {
  std::string scope;  // "plugin" or "connection"
  int max_concurrent = 0;
  // Given a target id, its own limit and whether it has one; "connection" scope only.
  std::function<std::pair<int, bool>(std::string_view target_id)> target_limit;
};

struct QueueRateLimit {
  int64_t value = 0;  // 1 to 1,000,000
  std::string unit;   // "RPS", "RPM" or "IPM"

  // The spacing between two starts, rounded up to whole nanoseconds; 0 for a value of 0 or
  // less.
  std::chrono::nanoseconds Interval() const;

  bool operator==(const QueueRateLimit&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("value", &QueueRateLimit::value),
                                                      json::Field("unit", &QueueRateLimit::unit));
};

// An override for one route; its JSON keys are the field names, as in the plug-in manifest.
struct RouteQueuePolicy {
  std::string limit_mode;  // "limited" with 1-128, or "unlimited" with 0
  int max_concurrent = 0;
  std::optional<QueueRateLimit> rate_limit;
  std::string reference;  // where the limit comes from
  std::string reference_url;

  bool operator==(const RouteQueuePolicy&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("LimitMode", &RouteQueuePolicy::limit_mode),
                      json::Field("MaxConcurrent", &RouteQueuePolicy::max_concurrent),
                      json::Field("RateLimit", &RouteQueuePolicy::rate_limit),
                      json::Field("Reference", &RouteQueuePolicy::reference),
                      json::Field("ReferenceURL", &RouteQueuePolicy::reference_url));
};

// The identity [plug-in, target, route] and limit of one queue group.
struct QueueSpec {
  std::string plugin_id;
  std::string target_id;
  std::string route_id;
  int limit = 0;
  bool bypass_concurrency = false;  // not serialised: the task skips concurrency slots

  bool operator==(const QueueSpec&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pluginId", &QueueSpec::plugin_id),
                      json::Field("targetId", &QueueSpec::target_id, json::kOmitEmpty),
                      json::Field("routeId", &QueueSpec::route_id, json::kOmitEmpty),
                      json::Field("limit", &QueueSpec::limit));
};

}  // namespace pluvo::generationengine
