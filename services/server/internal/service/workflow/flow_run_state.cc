/*
 * Converts the three JSON texts stored with a run to typed values and back, picks results out of a
 * stage's task, and joins both into the view of a run. The view takes two steps: BuildFlowRunView
 * decodes all three texts and fails if one does not decode, then AttachRunMedia reads tasks
 * through FlowTaskReader to fill in candidates and outputs. The second step relies on the stage
 * statuses set by the first, so it needs a view already built from the same run and contract. The
 * functions share no state; what they need comes in as arguments.
 */
#include "services/server/internal/service/workflow/flow_run_state.h"

#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::service::workflow {
namespace {

// Stored settings may carry the canvas owner beside the settings; reading ignores it.
constexpr json::DecodeOptions kStoredText{.allow_unknown_fields = true};

struct CanvasOwnerJSON {
  std::string document_id;
  std::string node_id;

  using C = CanvasOwnerJSON;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("documentId", &C::document_id),
                                                      json::Field("nodeId", &C::node_id));
};

// The layout of settings_json, used for reading and writing. Each field is left out when empty, so
// a run with neither settings nor owner encodes as an empty object.
struct StoredSettingsJSON {
  std::string kind;
  FlowParams params;
  std::string route_id;
  std::map<std::string, FlowStageGenerationSettings> stages;
  // Decoded with the rest, but ReadFlowRunSettings copies only the other four fields, so the owner
  // does not reach its callers.
  std::optional<CanvasOwnerJSON> canvas;

  using S = StoredSettingsJSON;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("kind", &S::kind, json::kOmitEmpty),
                      json::Field("params", &S::params, json::kOmitEmpty | json::kSortKeys),
                      json::Field("routeId", &S::route_id, json::kOmitEmpty),
                      json::Field("stages", &S::stages, json::kOmitEmpty),
                      json::Field("_canvas", &S::canvas, json::kOmitEmpty));
};

bool IsBlank(std::string_view text) { return strings::TrimSpace(text).empty(); }

// Folds two kinds of failure into one Error: a reader's error passes through as it is, while a
// successful read whose second is false becomes the not_found text of the caller.
Result<FlowTaskSnapshot> ReadFound(const FlowTaskReader& tasks, const std::string& task_id,
                                   std::string_view not_found) {
  PLUVO_ASSIGN_OR_RETURN(auto read, tasks.FlowTaskSnapshot(task_id));
  if (!read.second) return Error(std::string(not_found));
  return std::move(read.first);
}

}  // namespace

Result<FlowRunStates> ReadFlowRunState(const WorkflowFlowRunModel& run) {
  FlowRunStates states;
  // Blank text is not valid JSON, so it has to be caught before the decoder sees it.
  if (IsBlank(run.state_json)) return states;
  // Keys that FlowRunStageState does not have are accepted here but not kept, so reading the
  // states and writing them back drops them.
  if (Error err = json::UnmarshalComplete(run.state_json, &states, kStoredText)) {
    return Errorf("decoding run state: %w", err);
  }
  return states;
}

// Replaces the whole state text, so an entry missing from states is gone from the run. To change
// one stage, start from the map that ReadFlowRunState returns. Only the model in memory changes
// here.
Error WriteFlowRunState(WorkflowFlowRunModel& run, const FlowRunStates& states) {
  Result<std::string> text = json::MarshalChecked(states);
  if (!text.ok()) return Errorf("encoding run state: %w", text.error());
  // Assigned after encoding has succeeded, so a failure leaves the old text in place.
  run.state_json = std::move(*text);
  return Error();
}

Result<FlowRunInputs> ReadFlowRunInputs(const WorkflowFlowRunModel& run) {
  FlowRunInputs inputs;
  if (IsBlank(run.inputs_json)) return inputs;
  if (Error err = json::UnmarshalComplete(run.inputs_json, &inputs, kStoredText)) {
    return Errorf("decoding run inputs: %w", err);
  }
  return inputs;
}

// Only blank text gives no settings. A text that decodes gives a value even if it holds nothing
// but "_canvas"; its kind, route, params and stages are then empty.
Result<std::optional<FlowRunGenerationSettings>> ReadFlowRunSettings(
    const WorkflowFlowRunModel& run) {
  if (IsBlank(run.settings_json)) return std::optional<FlowRunGenerationSettings>();
  StoredSettingsJSON stored;
  if (Error err = json::UnmarshalComplete(run.settings_json, &stored, kStoredText)) {
    return Errorf("decoding run generation settings: %w", err);
  }
  return std::optional<FlowRunGenerationSettings>(
      FlowRunGenerationSettings{.kind = std::move(stored.kind),
                                .params = std::move(stored.params),
                                .route_id = std::move(stored.route_id),
                                .stages = std::move(stored.stages)});
}

Result<std::string> EncodeFlowRunInputs(const FlowRunInputs& inputs) {
  FlowRunInputs kept;
  for (const auto& [key, value] : inputs) {
    std::vector<FlowValueItem> items = value.Values();
    // An input without items loses its key too, so the stored text does not tell it from an input
    // that was never given.
    if (items.empty()) continue;
    kept.emplace(key, FlowRunInputValue{.items = std::move(items)});
  }
  return json::MarshalChecked(kept);
}

Result<std::string> EncodeFlowRunSettings(const std::optional<FlowRunGenerationSettings>& settings,
                                          const std::optional<FlowRunCanvasOwner>& owner) {
  StoredSettingsJSON stored;
  if (settings) {
    stored.kind = settings->kind;
    stored.params = settings->params;
    stored.route_id = settings->route_id;
    stored.stages = settings->stages;
  }
  if (owner) stored.canvas = CanvasOwnerJSON{owner->document_id, owner->node_id};
  return json::MarshalChecked(stored);
}

// Slot numbers stay as they were when entries are dropped, so look candidates up by slot_index and
// not by position: slots 0, 1 and 2 with a blank url in 1 leave slot 2 at position 1.
std::vector<FlowRunCandidate> ValidFlowCandidates(const std::vector<FlowRunCandidate>& all) {
  std::vector<FlowRunCandidate> valid;
  for (const FlowRunCandidate& c : all) {
    if (c.slot_index >= 0 && !IsBlank(c.url)) valid.push_back(c);
  }
  return valid;
}

Result<std::vector<FlowRunCandidate>> FlowConfirmedAssets(const FlowTaskReader& tasks,
                                                          const FlowRunStageState& state) {
  // A confirmed stage without a task id gets the same error as an unconfirmed one, before any task
  // is read.
  if (state.status != kFlowStageConfirmed || state.task_id.empty()) {
    return Error("upstream stage is not confirmed");
  }
  PLUVO_ASSIGN_OR_RETURN(FlowTaskSnapshot snapshot,
                         ReadFound(tasks, state.task_id, "upstream task not found"));
  std::vector<FlowRunCandidate> valid = ValidFlowCandidates(snapshot.assets);
  // The confirmed slot must be among the valid candidates, and nothing else stands in for it: with
  // slot 5 confirmed and only slot 4 valid this fails, although a single candidate is left.
  if (state.confirmed_slot) {
    for (const FlowRunCandidate& c : valid) {
      if (c.slot_index == *state.confirmed_slot) return std::vector<FlowRunCandidate>{c};
    }
    return Error("confirmed candidate not found in task assets");
  }
  // Without a confirmed slot only a single valid candidate is a clear choice; none and several
  // fail alike.
  if (valid.size() != 1) return Error("upstream stage has no selected result");
  return valid;
}

Result<std::vector<FlowRunCandidate>> FlowRecordedAssets(const FlowTaskReader& tasks,
                                                         const FlowRunStageState& state) {
  // The path below checks neither the status nor the task id, unlike FlowConfirmedAssets.
  // AttachRunMedia checks both before it calls, and a new caller has to do the same.
  if (state.confirmed_slot || state.accepted_slots.empty()) {
    return FlowConfirmedAssets(tasks, state);
  }
  PLUVO_ASSIGN_OR_RETURN(FlowTaskSnapshot snapshot,
                         ReadFound(tasks, state.task_id, "recorded task not found"));
  const std::vector<FlowRunCandidate> valid = ValidFlowCandidates(snapshot.assets);
  std::vector<FlowRunCandidate> out;
  // Looping over the accepted slots gives the result their order instead of the task's, and a slot
  // listed twice yields its candidate twice.
  for (int64_t slot : state.accepted_slots) {
    const FlowRunCandidate* found = nullptr;
    for (const FlowRunCandidate& c : valid) {
      if (c.slot_index == slot) {
        found = &c;
        break;
      }
    }
    // One missing slot fails the whole result, so a partial list is not passed off as the recorded
    // one.
    if (found == nullptr) return Error("recorded result is unavailable");
    out.push_back(*found);
  }
  return out;
}

Result<FlowRunView> BuildFlowRunView(const FlowPublicContract& contract,
                                     const WorkflowFlowRunModel& run) {
  PLUVO_ASSIGN_OR_RETURN(FlowRunStates states, ReadFlowRunState(run));
  PLUVO_ASSIGN_OR_RETURN(FlowRunInputs inputs, ReadFlowRunInputs(run));
  PLUVO_ASSIGN_OR_RETURN(std::optional<FlowRunGenerationSettings> settings,
                         ReadFlowRunSettings(run));
  FlowRunView view{.contract = contract,
                   .created_at = run.created_at,
                   .error = run.error,
                   .flow_slug = run.flow_slug,
                   .generation = std::move(settings),
                   .id = run.id,
                   .inputs = std::move(inputs),
                   .pack_id = run.pack_id,
                   .project_id = run.project_id,
                   .status = run.status,
                   .updated_at = run.updated_at};
  // The contract decides which stages appear and in what order; a state entry whose id it lacks is
  // not shown.
  for (const FlowStage& stage : contract.stages) {
    FlowRunStageState state;
    // A stage without an entry keeps the default state, so it ends up pending like one whose
    // status is blank.
    if (auto it = states.find(stage.id); it != states.end()) state = it->second;
    std::string status = strings::TrimSpaceCopy(state.status);
    if (status.empty()) status = kFlowStagePending;
    // The number of candidates is not known yet, so an awaiting stage is marked as requiring
    // confirmation; AttachRunMedia settles the flag once it has read the task.
    view.stages.push_back(
        FlowRunStageView{.confirmed_slot = state.confirmed_slot,
                         .depends_on = stage.depends_on,
                         .description = stage.description,
                         .error = state.error,
                         .id = stage.id,
                         .kind = stage.kind,
                         .requires_confirmation = state.status == kFlowStageAwaitingConfirmation,
                         .status = std::move(status),
                         .title = stage.title});
  }
  return view;
}

// Has no way to report a failure: a task that cannot be read skips only its own stage or output.
// Outputs are appended, so a second call on the same view would list them twice.
void AttachRunMedia(const FlowTaskReader& tasks, FlowRunView& view,
                    const FlowPublicContract& contract, const WorkflowFlowRunModel& run) {
  Result<FlowRunStates> states = ReadFlowRunState(run);
  if (!states.ok()) return;
  for (FlowRunStageView& stage : view.stages) {
    auto it = states->find(stage.id);
    if (it == states->end() || it->second.task_id.empty()) continue;
    if (stage.status != kFlowStageAwaitingConfirmation && stage.status != kFlowStageConfirmed) {
      continue;
    }
    Result<std::pair<FlowTaskSnapshot, bool>> read = tasks.FlowTaskSnapshot(it->second.task_id);
    // Skipping here also keeps the requires_confirmation value that BuildFlowRunView set.
    if (!read.ok() || !read->second) continue;
    stage.candidates = ValidFlowCandidates(read->first.assets);
    // There is something to choose only with two or more valid candidates. With one or none the
    // flag becomes false while the status stays awaiting_confirmation.
    stage.requires_confirmation =
        stage.status == kFlowStageAwaitingConfirmation && stage.candidates.size() > 1;
  }
  // An output is matched to the stage whose id equals its key. The stored status is used here, not
  // the one in the view.
  for (const FlowOutput& output : contract.outputs) {
    auto it = states->find(output.key);
    if (it == states->end() || it->second.status != kFlowStageConfirmed ||
        it->second.task_id.empty()) {
      continue;
    }
    Result<std::vector<FlowRunCandidate>> items = FlowRecordedAssets(tasks, it->second);
    if (!items.ok()) continue;
    view.outputs.push_back(FlowRunOutputView{
        .items = std::move(*items), .key = output.key, .label = output.label, .type = output.type});
  }
}

}  // namespace pluvo::service::workflow
