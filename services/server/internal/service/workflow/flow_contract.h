// The public contract of a flow: the inputs it takes, the generation stages it runs in
// order and the outputs it returns, with the port types values are checked against.
//
//   FlowPublicContract contract = DeriveFlowContract(definition);
//   for (const FlowStage& stage : contract.stages) { /* dependency order */ }
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::service::workflow {

// Route parameters: arbitrary JSON values by name, written with their keys sorted.
using FlowParams = std::map<std::string, json::Value>;

// Whether kind is one of the four port types: text, image, video, audio.
bool IsPortType(std::string_view kind);
// Whether kind generates media: image, video, audio.
bool IsGenerationKind(std::string_view kind);
// The word a kind is shown with ("文字", "图片", "音频", "视频"); other kinds as themselves.
std::string FlowKindLabel(std::string_view kind);

// The route a stage uses unless a run chooses another.
struct FlowGenerationPreset {
  std::string route_id;
  std::string label;
  FlowParams params;

  using P = FlowGenerationPreset;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("routeId", &P::route_id), json::Field("label", &P::label, json::kOmitEmpty),
      json::Field("params", &P::params, json::kOmitEmpty | json::kSortKeys));
};

struct FlowInput {
  std::string key;  // the input node's id
  std::string label;
  bool required = false;
  std::string type;  // a port type

  using I = FlowInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("key", &I::key), json::Field("label", &I::label, json::kOmitEmpty),
      json::Field("required", &I::required, json::kOmitEmpty), json::Field("type", &I::type));
};

struct FlowOutput {
  std::string key;  // the output stage's node id
  std::string label;
  std::string type;

  using O = FlowOutput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("key", &O::key), json::Field("label", &O::label, json::kOmitEmpty),
      json::Field("type", &O::type));
};

struct FlowStage {
  std::optional<FlowGenerationPreset> preset;
  std::vector<std::string> depends_on;
  std::string description;
  std::string id;  // the stage's node id
  std::string kind;
  std::string title;

  using S = FlowStage;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("preset", &S::preset, json::kOmitEmpty),
      json::Field("dependsOn", &S::depends_on, json::kOmitEmpty),
      json::Field("description", &S::description, json::kOmitEmpty), json::Field("id", &S::id),
      json::Field("kind", &S::kind, json::kOmitEmpty), json::Field("title", &S::title));
};

// Both the stored override block of a definition and the derived contract.
struct FlowPublicContract {
  std::vector<FlowInput> inputs;
  std::vector<FlowOutput> outputs;
  std::vector<FlowStage> stages;
  std::string title;

  using C = FlowPublicContract;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("inputs", &C::inputs, json::kOmitEmpty),
                      json::Field("outputs", &C::outputs, json::kOmitEmpty),
                      json::Field("stages", &C::stages, json::kOmitEmpty),
                      json::Field("title", &C::title, json::kOmitEmpty));
};

// One flow of a pack as the workflow pages list it, and as a legacy template canvas keeps
// the flow it was made from.
struct FlowSummary {
  FlowPublicContract contract;
  std::string description;
  std::string name;
  std::string pack_id;
  std::string pack_name;
  std::string pack_source;
  std::string slug;
  std::string title;

  using S = FlowSummary;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("contract", &S::contract),
      json::Field("description", &S::description, json::kOmitEmpty), json::Field("name", &S::name),
      json::Field("packId", &S::pack_id), json::Field("packName", &S::pack_name),
      json::Field("packSource", &S::pack_source), json::Field("slug", &S::slug),
      json::Field("title", &S::title, json::kOmitEmpty));
};

// The routes a run asks for, for the whole run and per stage id.
struct FlowStageGenerationSettings {
  std::string kind;
  FlowParams params;
  std::string route_id;

  using S = FlowStageGenerationSettings;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("kind", &S::kind),
                      json::Field("params", &S::params, json::kOmitEmpty | json::kSortKeys),
                      json::Field("routeId", &S::route_id));
};

struct FlowRunGenerationSettings {
  std::string kind;
  FlowParams params;
  std::string route_id;
  std::map<std::string, FlowStageGenerationSettings> stages;

  using S = FlowRunGenerationSettings;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("kind", &S::kind, json::kOmitEmpty),
                      json::Field("params", &S::params, json::kOmitEmpty | json::kSortKeys),
                      json::Field("routeId", &S::route_id, json::kOmitEmpty),
                      json::Field("stages", &S::stages, json::kOmitEmpty));
};

}  // namespace pluvo::service::workflow
