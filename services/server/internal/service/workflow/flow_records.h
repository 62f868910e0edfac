// The records flow runs exchange with generation: a generation a stage asks for, a kind's
// default route and what a stage sees of a generation task.
//
//   FlowGenerationRequest request{.kind = "image", .project_id = "p1", .prompt = "a cat"};
//   FlowTaskSnapshot snapshot;   // Completed, Failed, Error and the candidate assets
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/service/workflow/flow_contract.h"
#include "services/server/internal/service/workflow/flow_values.h"

namespace pluvo::service::workflow {

struct FlowGenerationRequest {
  std::string asset_title;
  std::string capability_id;
  std::string document_id;
  std::string kind;
  FlowParams params;
  std::string project_id;
  std::string prompt;
  std::vector<FlowValueItem> reference_items;
  std::vector<std::string> reference_asset_ids;
  std::vector<std::string> reference_urls;
  std::string resource_type;
  std::string route_id;
  std::string section_id;
};

struct FlowRouteDefault {
  std::optional<FlowParams> params;  // absent when the route has none remembered
  std::string route_id;
};

// One result of a stage's generation task.
struct FlowRunCandidate {
  std::string asset_id;
  std::string poster_url;
  int64_t slot_index = 0;
  std::string url;

  bool operator==(const FlowRunCandidate&) const = default;

  using C = FlowRunCandidate;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assetId", &C::asset_id, json::kOmitEmpty),
                      json::Field("posterUrl", &C::poster_url, json::kOmitEmpty),
                      json::Field("slotIndex", &C::slot_index), json::Field("url", &C::url));
};

struct FlowTaskSnapshot {
  std::vector<FlowRunCandidate> assets;
  bool completed = false;
  std::string error;
  bool failed = false;
};

}  // namespace pluvo::service::workflow
