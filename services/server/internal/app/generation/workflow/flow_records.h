// The records flow runs exchange with generation: a generation a stage asks for, the value
// items of run inputs, the parts of a flow's public contract the input check reads, a
// kind's default route and what a stage sees of a generation task.
//
//   FlowGenerationRequest request{.kind = "image", .project_id = "p1", .prompt = "a cat"};
//   FlowTaskSnapshot snapshot;   // Completed, Failed, Error and the candidate assets
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/server/internal/domain/generation/task_records.h"

namespace pluvo::app::generation::workflow {

using FlowParams = domain::generation::GenerationParams;

// One item of a run input or of a generation's references.
struct FlowValueItem {
  std::string asset_id;
  std::string url;
  std::string text;
};

struct FlowRunInputValue {
  std::vector<FlowValueItem> items;
  std::string asset_id;
  std::string text;
  std::string url;
};

// Run input values by contract input key.
using FlowRunInputs = std::map<std::string, FlowRunInputValue>;

struct FlowInput {
  std::string key;
  std::string label;
  bool required = false;
  std::string type;  // "text", "image", "video", "audio", ...
};

struct FlowPublicContract {
  std::vector<FlowInput> inputs;
  std::string title;
};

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

struct FlowRunCandidate {
  std::string asset_id;
  std::string poster_url;
  int64_t slot_index = 0;
  std::string url;
};

struct FlowTaskSnapshot {
  std::vector<FlowRunCandidate> assets;
  bool completed = false;
  std::string error;
  bool failed = false;
};

}  // namespace pluvo::app::generation::workflow
