// The JSON texts a flow run keeps beside its columns (stage states, inputs, generation
// settings with the canvas owner), the rules for the results of a stage's task and the view
// of a run that every run operation answers.
//
//   PLUVO_ASSIGN_OR_RETURN(FlowRunStates states, ReadFlowRunState(run));
//   PLUVO_ASSIGN_OR_RETURN(FlowRunView view, BuildFlowRunView(contract, run));
//   AttachRunMedia(tasks, view, contract, run);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/repository/workflow/models.h"
#include "services/server/internal/service/workflow/flow_contract.h"
#include "services/server/internal/service/workflow/flow_interfaces.h"
#include "services/server/internal/service/workflow/flow_prompt_references.h"
#include "services/server/internal/service/workflow/flow_records.h"

namespace pluvo::service::workflow {

using repository::workflow::WorkflowFlowRunModel;

inline constexpr std::string_view kFlowStagePending = "pending";
// Saved before the stage's generation is submitted and replaced by "generating" with the
// task id after it, so a stage is never submitted twice.
inline constexpr std::string_view kFlowStageSubmitting = "submitting";
inline constexpr std::string_view kFlowStageGenerating = "generating";
inline constexpr std::string_view kFlowStageAwaitingConfirmation = "awaiting_confirmation";
inline constexpr std::string_view kFlowStageConfirmed = "confirmed";
inline constexpr std::string_view kFlowStageFailed = "failed";

struct FlowRunStageState {
  std::vector<int64_t> accepted_slots;  // read when present, never written by the engine
  std::optional<int64_t> confirmed_slot;
  std::string error;
  std::string status;
  std::string task_id;

  using S = FlowRunStageState;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("acceptedSlots", &S::accepted_slots, json::kOmitEmpty),
      json::Field("confirmedSlot", &S::confirmed_slot, json::kOmitEmpty),
      json::Field("error", &S::error, json::kOmitEmpty), json::Field("status", &S::status),
      json::Field("taskId", &S::task_id, json::kOmitEmpty));
};

using FlowRunStates = std::map<std::string, FlowRunStageState, std::less<>>;

struct FlowRunStageView {
  std::vector<FlowRunCandidate> candidates;
  std::optional<int64_t> confirmed_slot;
  std::vector<std::string> depends_on;
  std::string description;
  std::string error;
  std::string id;
  std::string kind;
  bool requires_confirmation = false;
  std::string status;
  std::string title;

  using V = FlowRunStageView;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("candidates", &V::candidates, json::kOmitEmpty),
      json::Field("confirmedSlot", &V::confirmed_slot, json::kOmitEmpty),
      json::Field("dependsOn", &V::depends_on, json::kOmitEmpty),
      json::Field("description", &V::description, json::kOmitEmpty),
      json::Field("error", &V::error, json::kOmitEmpty), json::Field("id", &V::id),
      json::Field("kind", &V::kind, json::kOmitEmpty),
      json::Field("requiresConfirmation", &V::requires_confirmation, json::kOmitEmpty),
      json::Field("status", &V::status), json::Field("title", &V::title));
};

struct FlowRunOutputView {
  std::vector<FlowRunCandidate> items;
  std::string key;
  std::string label;
  std::string type;

  using V = FlowRunOutputView;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("items", &V::items), json::Field("key", &V::key),
      json::Field("label", &V::label, json::kOmitEmpty), json::Field("type", &V::type));
};

struct FlowRunView {
  FlowPublicContract contract;
  Time created_at;
  std::string error;
  std::string flow_slug;
  std::optional<FlowRunGenerationSettings> generation;
  std::string id;
  FlowRunInputs inputs;
  std::vector<FlowRunOutputView> outputs;
  std::string pack_id;
  std::string project_id;
  std::vector<FlowRunStageView> stages;
  std::string status;
  Time updated_at;

  using V = FlowRunView;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("contract", &V::contract), json::Field("createdAt", &V::created_at),
      json::Field("error", &V::error, json::kOmitEmpty), json::Field("flowSlug", &V::flow_slug),
      json::Field("generation", &V::generation, json::kOmitEmpty), json::Field("id", &V::id),
      json::Field("inputs", &V::inputs), json::Field("outputs", &V::outputs, json::kOmitEmpty),
      json::Field("packId", &V::pack_id), json::Field("projectId", &V::project_id),
      json::Field("stages", &V::stages), json::Field("status", &V::status),
      json::Field("updatedAt", &V::updated_at));
};

// The canvas node that owns a run, kept in settings_json under "_canvas".
struct FlowRunCanvasOwner {
  std::string document_id;
  std::string node_id;

  using O = FlowRunCanvasOwner;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("documentId", &O::document_id),
                                                      json::Field("nodeId", &O::node_id));
};

// Blank texts read as empty maps and as no settings; a text that does not decode fails with
// "decoding run state: ...", "decoding run inputs: ..." or "decoding run generation
// settings: ...".
[[nodiscard]] Result<FlowRunStates> ReadFlowRunState(const WorkflowFlowRunModel& run);
[[nodiscard]] Error WriteFlowRunState(WorkflowFlowRunModel& run, const FlowRunStates& states);
[[nodiscard]] Result<FlowRunInputs> ReadFlowRunInputs(const WorkflowFlowRunModel& run);
[[nodiscard]] Result<std::optional<FlowRunGenerationSettings>> ReadFlowRunSettings(
    const WorkflowFlowRunModel& run);
// The inputs text of a new run: only inputs with at least one item, each as items.
[[nodiscard]] Result<std::string> EncodeFlowRunInputs(const FlowRunInputs& inputs);
// The settings text of a new run: the settings, then the canvas owner when there is one;
// "{}" with neither.
[[nodiscard]] Result<std::string> EncodeFlowRunSettings(
    const std::optional<FlowRunGenerationSettings>& settings,
    const std::optional<FlowRunCanvasOwner>& owner);

// The candidates whose slot is 0 or more and whose url is not blank, in order, unchanged.
std::vector<FlowRunCandidate> ValidFlowCandidates(const std::vector<FlowRunCandidate>& all);
// The chosen result of a confirmed stage: the candidate of its confirmed slot, or its only
// valid candidate.
[[nodiscard]] Result<std::vector<FlowRunCandidate>> FlowConfirmedAssets(
    const FlowTaskReader& tasks, const FlowRunStageState& state);
// The result a confirmed stage hands on: its accepted slots when it has some and no
// confirmed slot, else its chosen result.
[[nodiscard]] Result<std::vector<FlowRunCandidate>> FlowRecordedAssets(
    const FlowTaskReader& tasks, const FlowRunStageState& state);

// The view of the stored run without reading any task.
[[nodiscard]] Result<FlowRunView> BuildFlowRunView(const FlowPublicContract& contract,
                                                   const WorkflowFlowRunModel& run);
// Adds the candidates of stages with results and the outputs of confirmed stages; what
// cannot be read is left out.
void AttachRunMedia(const FlowTaskReader& tasks, FlowRunView& view,
                    const FlowPublicContract& contract, const WorkflowFlowRunModel& run);

}  // namespace pluvo::service::workflow
