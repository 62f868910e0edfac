// The run operations of the flow run service: create, read, list, confirm, reroll and
// cancel, with the checks of a new run's inputs and generation settings.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/workflow/flow_run_service.h"

namespace pluvo::service::workflow {
namespace {

// Run statuses used in this file. The kFlowStage constants are a separate set for single stages: a
// run can be running while one of its stages awaits confirmation.
constexpr std::string_view kOperationRunning = "running";
constexpr std::string_view kOperationFailed = "failed";
constexpr std::string_view kOperationCancelled = "cancelled";

std::string OperationText(std::string_view text) { return strings::TrimSpaceCopy(text); }
// Lets a requested kind such as " Image " match a stage of kind "image". Kinds in the contract are
// not normalised before the comparison, so they have to be in lower case already.
std::string NormalKind(std::string_view kind) { return strings::ToLower(OperationText(kind)); }

// The contract's inputs with their validated items; only inputs with items are kept.
Result<FlowRunInputs> ValidateFlowRunInputs(const FlowPublicContract& contract,
                                            const FlowRunInputs& given) {
  // Unknown keys are refused before any value is looked at, so a misspelt input is reported and
  // not silently dropped.
  for (const auto& [key, value] : given) {
    bool known = false;
    for (const FlowInput& input : contract.inputs) {
      if (input.key == key) known = true;
    }
    if (!known) return Errorf("%w: unknown input %q", ErrInvalidFlowRunInput, key);
  }
  FlowRunInputs normalised;
  for (const FlowInput& input : contract.inputs) {
    // An input that was not given is still validated, as an empty value, so that ValidateFlowValue
    // gets to judge missing inputs too.
    FlowRunInputValue value;
    if (auto it = given.find(input.key); it != given.end()) value = it->second;
    PLUVO_ASSIGN_OR_RETURN(std::vector<FlowValueItem> items, ValidateFlowValue(input, value));
    if (items.empty()) continue;
    // The stored value holds the validated items alone; the form in which the input was given is
    // not carried over.
    normalised.emplace(input.key, FlowRunInputValue{.items = std::move(items)});
  }
  return normalised;
}

}  // namespace

// Settles the kind, route and parameters of each stage. The first source that applies wins: the
// stage's own entry in the request, the settings for the whole run if the kind agrees, the stage's
// preset, then the project's default route for that kind. For example, a request for kind "image"
// with a route covers the image stages, while a text stage takes its preset or default.
Result<std::optional<FlowRunGenerationSettings>> FlowRunService::PrepareFlowRunSettings(
    const Context& ctx, std::string_view project_id, const FlowPublicContract& contract,
    const std::optional<FlowRunGenerationRequest>& requested) const {
  std::map<std::string, std::string, std::less<>> kinds;
  for (const FlowStage& stage : contract.stages) kinds.emplace(stage.id, stage.kind);

  FlowRunGenerationSettings result;
  if (requested) {
    result.kind = NormalKind(requested->kind);
    result.route_id = OperationText(requested->route_id);
    result.params = requested->params;
    // The settings for the whole run are applied by kind, so a route without one could not be
    // matched to a stage.
    if (!result.route_id.empty() && result.kind.empty()) {
      return Errorf("%w: generation.kind is required with generation.routeId",
                    ErrInvalidFlowRunInput);
    }
    // Absent and empty differ: without stages the other sources fill in, while an empty map is
    // refused below whenever the contract has a stage.
    if (requested->stages) {
      for (const auto& [stage_id, entry] : *requested->stages) {
        FlowStageGenerationSettings accepted{.kind = NormalKind(entry.kind),
                                             .params = entry.params,
                                             .route_id = OperationText(entry.route_id)};
        auto kind = kinds.find(stage_id);
        // An entry must name a known stage, agree with its kind and carry a route. A blank route
        // is not taken as a request for the default.
        if (kind == kinds.end() || kind->second != accepted.kind || accepted.route_id.empty()) {
          return Errorf("%w: invalid generation settings for stage %q", ErrInvalidFlowRunInput,
                        stage_id);
        }
        result.stages[stage_id] = std::move(accepted);
      }
      // The ids were all found in the contract, so equal counts mean that no stage was left out.
      if (result.stages.size() != contract.stages.size()) {
        return Errorf("%w: generation settings are required for every stage",
                      ErrInvalidFlowRunInput);
      }
    }
  }
  for (const FlowStage& stage : contract.stages) {
    if (result.stages.contains(stage.id)) continue;
    // A kind given without a route does not apply here, and the stage goes on to its preset or
    // default.
    if (result.kind == stage.kind && !result.route_id.empty()) {
      result.stages[stage.id] = {
          .kind = stage.kind, .params = result.params, .route_id = result.route_id};
    } else if (stage.preset) {
      result.stages[stage.id] = {.kind = stage.kind,
                                 .params = stage.preset->params,
                                 .route_id = OperationText(stage.preset->route_id)};
    } else if (routes_) {
      auto [route, found] = routes_->DefaultFlowRoute(ctx, project_id, stage.kind);
      // With no default route the stage is left without an entry. That is not an error at this
      // point.
      if (found) {
        result.stages[stage.id] = {.kind = stage.kind,
                                   .params = route.params.value_or(FlowParams{}),
                                   .route_id = OperationText(route.route_id)};
      }
    }
  }
  // The optional returned holds a value even when nothing was requested and no stage found a
  // route.
  return std::optional<FlowRunGenerationSettings>(std::move(result));
}

// Checks everything about a new run, stores it with all stages pending, then makes the first
// refresh. The run keeps its own copy of the definition and digest, so later changes to the flow
// do not reach it. Once the record is stored, a failing refresh no longer fails the call if the
// run can still be read: the caller gets the run with its failed stages.
Result<FlowRunView> FlowRunService::CreateRun(const Context& ctx, CreateFlowRunInput in) {
  if (project_write_guard_) PLUVO_TRY(project_write_guard_(ctx, in.project_id));
  PLUVO_TRY(Ready());
  // Held until the first refresh is over, so confirmations, rerolls and other changes made through
  // this service wait. The mutex is not recursive: nothing called from here on may lock it again,
  // which rules out calling GetRun for the result.
  std::lock_guard<std::mutex> lock(mu_);
  // Trimmed before use because the ids are compared exactly with those of the snapshot and the
  // canvas node, and are stored with the run.
  in.pack_id = OperationText(in.pack_id);
  in.flow_slug = OperationText(in.flow_slug);
  in.project_id = OperationText(in.project_id);
  if (in.pack_id.empty() || in.flow_slug.empty() || in.project_id.empty()) {
    return Errorf("%w: packId, flowSlug and projectId are required", ErrInvalidFlowRunInput);
  }
  PLUVO_ASSIGN_OR_RETURN(FlowDefinition definition, DefinitionForNewRun(ctx, in));
  // A snapshot's files were dealt with when it was made, so pinning is left to runs on the current
  // definition.
  if (in.snapshot_id.empty()) PLUVO_TRY(PinFlowResources(ctx, in.pack_id, definition));
  const FlowPublicContract contract = DeriveFlowContract(definition);
  if (contract.stages.empty()) {
    return Errorf("%w: flow has no runnable stages", ErrInvalidFlowRunInput);
  }
  PLUVO_ASSIGN_OR_RETURN(FlowRunInputs inputs, ValidateFlowRunInputs(contract, in.inputs));
  if (in.expected_contract) PLUVO_TRY(CompatibleFlowContract(*in.expected_contract, contract));
  // The validator is optional and sees the normalised inputs, after the contract's own checks. Its
  // message is kept but its error is not wrapped, so callers can test for the invalid input error
  // alone.
  if (input_validator_) {
    if (Error err = input_validator_->ValidateFlowInputs(ctx, in.project_id, contract, inputs)) {
      return Errorf("%w: %v", ErrInvalidFlowRunInput, err.Message());
    }
  }
  FlowRunStates states;
  for (const FlowStage& stage : contract.stages) {
    states[stage.id] = FlowRunStageState{.status = std::string(kFlowStagePending)};
  }
  Result<std::string> inputs_json = EncodeFlowRunInputs(inputs);
  if (!inputs_json.ok()) return Errorf("encoding run inputs: %w", inputs_json.error());
  PLUVO_ASSIGN_OR_RETURN(std::optional<FlowRunGenerationSettings> settings,
                         PrepareFlowRunSettings(ctx, in.project_id, contract, in.generation));
  // The canvas must still show this flow with this very snapshot. The check comes before anything
  // is written, so a stale canvas leaves no run behind.
  PLUVO_TRY(
      ValidateCanvasOwner(ctx, in.canvas, in.project_id, in.pack_id, in.flow_slug, in.snapshot_id));
  std::optional<FlowRunCanvasOwner> owner;
  if (in.canvas) {
    owner = FlowRunCanvasOwner{.document_id = OperationText(in.canvas->document_id),
                               .node_id = OperationText(in.canvas->node_id)};
  }
  // The canvas owner is stored inside the settings JSON, next to the generation settings.
  Result<std::string> settings_json = EncodeFlowRunSettings(settings, owner);
  if (!settings_json.ok()) {
    return Errorf("encoding run generation settings: %w", settings_json.error());
  }
  PLUVO_ASSIGN_OR_RETURN(auto locked, LockFlowDefinition(definition));

  WorkflowFlowRunModel run{.definition_json = std::move(locked.first),
                           .definition_digest = std::move(locked.second),
                           .id = platform::id::MustRandomID("flowrun"),
                           .project_id = in.project_id,
                           .pack_id = in.pack_id,
                           .flow_slug = in.flow_slug,
                           .status = std::string(kOperationRunning),
                           .inputs_json = std::move(*inputs_json),
                           .settings_json = std::move(*settings_json),
                           .document_id = OperationText(in.document_id),
                           .section_id = OperationText(in.section_id),
                           .resource_type = OperationText(in.resource_type),
                           .capability_id = OperationText(in.capability_id),
                           .asset_title = OperationText(in.asset_title)};
  PLUVO_TRY(WriteFlowRunState(run, states));
  // The record must exist before the refresh starts work for it, so that a failure on the way has
  // a run to be recorded on.
  PLUVO_TRY(repo_->Create(ctx, run));
  Result<FlowRunView> view = RefreshAndView(ctx, run, definition);
  if (view.ok()) return view;
  return FailedFirstRefresh(ctx, run.id, contract, view.error());
}

// Turns an error of the first refresh into a run the user can see and reroll. If the run or its
// state cannot be read, the original cause is returned, not the error of this second attempt.
Result<FlowRunView> FlowRunService::FailedFirstRefresh(const Context& ctx, std::string_view run_id,
                                                       const FlowPublicContract& contract,
                                                       const Error& cause) {
  // Loaded afresh because the refresh may have saved progress before it failed, and the copy held
  // by CreateRun would not show it.
  Result<WorkflowFlowRunModel> run = LoadRun(ctx, run_id);
  if (!run.ok()) return cause;
  Result<FlowRunStates> states = ReadFlowRunState(*run);
  if (!states.ok()) return cause;
  // The first refresh submits exactly the stages without dependencies; those it could not
  // record as generating fail with its error, and a reroll submits them again.
  bool changed = false;
  for (const FlowStage& stage : contract.stages) {
    if (!stage.depends_on.empty()) continue;
    auto it = states->find(stage.id);
    if (it == states->end()) continue;
    // A stage that got beyond submitting keeps its state, so work already under way is not marked
    // as failed.
    if (it->second.status != kFlowStagePending && it->second.status != kFlowStageSubmitting) {
      continue;
    }
    it->second.status = kFlowStageFailed;
    it->second.error = cause.Message();
    changed = true;
  }
  if (changed) {
    // Changes just a running run, so another status found in the store is kept.
    if (run->status == kOperationRunning) run->status = kOperationFailed;
    WorkflowFlowRunModel failed = *run;
    // An error is true when set, so both negations together mean success; the update is not tried
    // if the state could not be written into the record.
    if (!WriteFlowRunState(failed, *states) && !repo_->Update(ctx, failed)) {
      run = std::move(failed);
    } else {
      // Not even the failure could be saved: show it on the stored run all the same.
      run->state_json = failed.state_json;
    }
  }
  PLUVO_ASSIGN_OR_RETURN(FlowRunView view, BuildFlowRunView(contract, *run));
  AttachRunMedia(*tasks_, view, contract, *run);
  return view;
}

// Reading a run normally moves it on as well, by refreshing its stages. When the project cannot be
// written to, or the pack is no longer authorised, the stored state is shown unchanged instead of
// an error.
Result<FlowRunView> FlowRunService::GetRun(const Context& ctx, std::string_view run_id) {
  PLUVO_TRY(Ready());
  std::lock_guard<std::mutex> lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(WorkflowFlowRunModel run, LoadRun(ctx, run_id));
  // The guard returns an error when writing is refused, so its negation means permission. Without
  // a guard, writing is allowed.
  const bool writable = !project_write_guard_ || !project_write_guard_(ctx, run.project_id);
  if (writable) {
    if (Result<FlowDefinition> definition = AuthorizedRunDefinition(ctx, run); definition.ok()) {
      return RefreshAndView(ctx, run, *definition);
    }
  }
  // Skips the pack check but still verifies the digest, so a run stays viewable after its pack has
  // left the project.
  PLUVO_ASSIGN_OR_RETURN(FlowDefinition saved,
                         SavedFlowDefinition(run.definition_json, run.definition_digest));
  const FlowPublicContract contract = DeriveFlowContract(saved);
  PLUVO_ASSIGN_OR_RETURN(FlowRunView view, BuildFlowRunView(contract, run));
  AttachRunMedia(*tasks_, view, contract, run);
  return view;
}

// Shows runs as they are stored, without a refresh, the lock or attached media. A stage may
// therefore look older here than in GetRun, which refreshes it.
Result<std::vector<FlowRunView>> FlowRunService::ListRuns(const Context& ctx,
                                                          const ListFlowRunsFilter& filter) {
  PLUVO_TRY(Ready());
  // Both canvas ids or neither: the condition holds exactly when one of them is empty and the
  // other is not.
  if (filter.canvas_document_id.empty() != filter.canvas_node_id.empty()) {
    return Errorf("%w: canvas document and node must be supplied together", ErrInvalidFlowRunInput);
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<WorkflowFlowRunModel> runs, repo_->List(ctx, filter));
  std::vector<FlowRunView> views;
  views.reserve(runs.size());
  for (const WorkflowFlowRunModel& run : runs) {
    // A single run whose definition does not verify ends the listing with that error.
    PLUVO_ASSIGN_OR_RETURN(FlowDefinition saved,
                           SavedFlowDefinition(run.definition_json, run.definition_digest));
    PLUVO_ASSIGN_OR_RETURN(FlowRunView view, BuildFlowRunView(DeriveFlowContract(saved), run));
    views.push_back(std::move(view));
  }
  return views;
}

// Records which candidate of a finished stage to use, then refreshes the run. The write check
// comes before the lock, and the stages are refreshed before they are judged.
Result<FlowRunView> FlowRunService::ConfirmStage(const Context& ctx, std::string_view run_id,
                                                 std::string_view stage_id, int64_t slot_index) {
  PLUVO_TRY(RequireRunWrite(ctx, run_id));
  PLUVO_TRY(Ready());
  std::lock_guard<std::mutex> lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(WorkflowFlowRunModel run, LoadRun(ctx, run_id));
  PLUVO_ASSIGN_OR_RETURN(FlowDefinition definition, AuthorizedRunDefinition(ctx, run));
  PLUVO_TRY(RefreshStages(ctx, run, definition).error());
  // Decoded after the refresh, so that a stage whose task has just finished can be confirmed by
  // this same call.
  PLUVO_ASSIGN_OR_RETURN(FlowRunStates states, ReadFlowRunState(run));
  auto it = states.find(stage_id);
  if (it == states.end()) {
    return Errorf("%w: unknown stage %q", ErrInvalidFlowRunInput, stage_id);
  }
  FlowRunStageState& state = it->second;
  if (run.status != kOperationRunning) {
    return Errorf("%w: run is %s", ErrFlowRunStageNotAwaitingConfirmation, run.status);
  }
  if (state.status != kFlowStageAwaitingConfirmation) {
    return Errorf("%w: stage %q is %s", ErrFlowRunStageNotAwaitingConfirmation, stage_id,
                  state.status);
  }
  if (slot_index < 0) return Errorf("%w: slotIndex must be >= 0", ErrInvalidFlowRunInput);
  PLUVO_ASSIGN_OR_RETURN(auto read, tasks_->FlowTaskSnapshot(state.task_id));
  bool available = false;
  // The task has to be found, completed and not failed; otherwise no slot is available, whatever
  // assets it lists.
  if (read.second && read.first.completed && !read.first.failed) {
    for (const FlowRunCandidate& candidate : ValidFlowCandidates(read.first.assets)) {
      // Compares the slot number, not the position in the list. If the valid candidates have slots
      // 0 and 2, then 2 is accepted and 1 is refused.
      if (candidate.slot_index == slot_index) available = true;
    }
  }
  if (!available) {
    return Errorf("%w: candidate %d is unavailable", ErrInvalidFlowRunInput, slot_index);
  }
  state.confirmed_slot = slot_index;
  // This reference points into states, so the change is part of what is encoded next. Both steps
  // below are needed: one writes the states into the record, the other stores it.
  state.status = kFlowStageConfirmed;
  PLUVO_TRY(WriteFlowRunState(run, states));
  PLUVO_TRY(repo_->Update(ctx, run));
  // A second refresh, now with the confirmation stored, so the view returned already takes it into
  // account.
  return RefreshAndView(ctx, run, definition);
}

// Puts one stage back to pending and lets the refresh take it from there. It applies to a stage
// awaiting confirmation or failed; a confirmed stage is refused.
Result<FlowRunView> FlowRunService::RerollStage(const Context& ctx, std::string_view run_id,
                                                std::string_view stage_id) {
  PLUVO_TRY(RequireRunWrite(ctx, run_id));
  PLUVO_TRY(Ready());
  std::lock_guard<std::mutex> lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(WorkflowFlowRunModel run, LoadRun(ctx, run_id));
  PLUVO_ASSIGN_OR_RETURN(FlowDefinition definition, AuthorizedRunDefinition(ctx, run));
  PLUVO_TRY(RefreshStages(ctx, run, definition).error());
  // Unlike confirming, this is open to a failed run, since a reroll is the way to revive it. A
  // cancelled run stays closed.
  if (run.status != kOperationRunning && run.status != kOperationFailed) {
    return Errorf("%w: run is %s", ErrFlowRunStageNotAwaitingConfirmation, run.status);
  }
  PLUVO_ASSIGN_OR_RETURN(FlowRunStates states, ReadFlowRunState(run));
  auto it = states.find(stage_id);
  if (it == states.end()) {
    return Errorf("%w: unknown stage %q", ErrInvalidFlowRunInput, stage_id);
  }
  if (it->second.status != kFlowStageAwaitingConfirmation &&
      it->second.status != kFlowStageFailed) {
    return Errorf("%w: stage %q is %s", ErrFlowRunStageNotAwaitingConfirmation, stage_id,
                  it->second.status);
  }
  // The run has to count as running again, or the new attempt could not be confirmed later:
  // ConfirmStage refuses other statuses.
  run.status = kOperationRunning;
  // Replaces the whole state instead of the status alone, so the old task id, error and confirmed
  // slot do not carry over into the new attempt.
  it->second = FlowRunStageState{.status = std::string(kFlowStagePending)};
  PLUVO_TRY(WriteFlowRunState(run, states));
  PLUVO_TRY(repo_->Update(ctx, run));
  return RefreshAndView(ctx, run, definition);
}

// Stops a running run. For a run in another status nothing is changed and the call still succeeds,
// so cancelling twice does no harm.
Result<FlowRunView> FlowRunService::CancelRun(const Context& ctx, std::string_view run_id) {
  PLUVO_TRY(RequireRunWrite(ctx, run_id));
  PLUVO_TRY(Ready());
  std::lock_guard<std::mutex> lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(WorkflowFlowRunModel run, LoadRun(ctx, run_id));
  if (run.status == kOperationRunning) {
    run.status = kOperationCancelled;
    // Stored before the refresh below, which then works on a run already marked as cancelled.
    PLUVO_TRY(repo_->Update(ctx, run));
  }
  // Reads the definition without the pack check, so a run can still be cancelled after its pack
  // has left the project's scope.
  PLUVO_ASSIGN_OR_RETURN(FlowDefinition definition,
                         SavedFlowDefinition(run.definition_json, run.definition_digest));
  return RefreshAndView(ctx, run, definition);
}

}  // namespace pluvo::service::workflow
