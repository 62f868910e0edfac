// The live state of one queue group, as the registry's Queues lists it.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "packages/base/json_record.h"

namespace pluvo::generationengine::runtime {

struct QueueStatus {
  std::string label;  // the plug-in's single provider label, else the plug-in id
  std::string plugin_id;
  std::string target_id;
  std::string route_id;
  int limit = 0;  // 0: unlimited
  int64_t active = 0;
  int64_t waiting = 0;
  bool rate_limited = false;  // tickets wait for the next admission time

  bool operator==(const QueueStatus&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("label", &QueueStatus::label), json::Field("pluginId", &QueueStatus::plugin_id),
      json::Field("targetId", &QueueStatus::target_id, json::kOmitEmpty),
      json::Field("routeId", &QueueStatus::route_id, json::kOmitEmpty),
      json::Field("limit", &QueueStatus::limit), json::Field("active", &QueueStatus::active),
      json::Field("waiting", &QueueStatus::waiting),
      json::Field("rateLimited", &QueueStatus::rate_limited));
};

}  // namespace pluvo::generationengine::runtime
