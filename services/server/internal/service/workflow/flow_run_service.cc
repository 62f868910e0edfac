/*
 * Moves a flow run forward one refresh at a time: it takes in what the generation tasks produced,
 * submits the stages that have become ready and settles the run's status. RefreshRun loads the
 * row, and the definition saved in it, not the pack's current one, drives RefreshStages. For a
 * ready stage BuildStageRequest turns settings, inputs and upstream results into a request, and
 * SaveSubmittedStage records the outcome. The stage states live as JSON in the run's row, where a
 * revision check catches saves made by others, while mu_ keeps refreshes through one service
 * apart.
 */
#include "services/server/internal/service/workflow/flow_run_service.h"

#include <map>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/service/workflow/flow_prompt_references.h"

namespace pluvo::service::workflow {
namespace {

using repository::workflow::ErrFlowRunRevisionConflict;

constexpr std::string_view kRunRunning = "running";
// A save after a submission that keeps meeting a moved revision gives up after this many
// tries; the stage then fails on the next refresh instead of being submitted again.
constexpr int kSubmittedSaveAttempts = 3;

std::string TrimmedText(std::string_view text) { return strings::TrimSpaceCopy(text); }

// Answers false for an unknown id as well. The result goes to ClassifyFlowNode, which decides with
// it where a node's value comes from.
bool HasIncomingEdge(const WorkflowGraph& graph, std::string_view node_id) {
  for (const GraphEdge& edge : graph.Edges()) {
    if (edge.target == node_id) return true;
  }
  return false;
}

// Goes through the run input type so that a constant's list and its single asset, text or url are
// merged by the same rules as an input's.
std::vector<FlowValueItem> NodeValueItems(const GraphNodeValue& value) {
  return FlowRunInputValue{
      .items = value.items, .asset_id = value.asset_id, .text = value.text, .url = value.url}
      .Values();
}

}  // namespace

// Checks nothing: a missing dependency is reported by Ready at the first call. The routes and the
// write guard may be null; then there is no default route and no write check.
FlowRunService::FlowRunService(
    std::shared_ptr<repository::workflow::WorkflowFlowRunRepository> repo,
    std::shared_ptr<FlowResolver> resolver, std::shared_ptr<const FlowRouteDefaulter> routes,
    std::shared_ptr<const FlowGenerationSubmitter> submitter,
    std::shared_ptr<const FlowTaskReader> tasks, Error init_err, FlowRunChecks checks)
    : project_write_guard_(std::move(checks.project_write_guard)),
      input_validator_(std::move(checks.input_validator)),
      init_err_(std::move(init_err)),
      repo_(std::move(repo)),
      resolver_(std::move(resolver)),
      pack_scope_(std::move(checks.pack_scope)),
      routes_(std::move(routes)),
      submitter_(std::move(submitter)),
      tasks_(std::move(tasks)) {}

// A missing dependency is reported ahead of init_err_, and an empty init_err_ means ready. The
// routes are left out because a run can do without them.
Error FlowRunService::Ready() const {
  if (!repo_ || !resolver_ || !submitter_ || !tasks_) {
    return Error("flow run service is not initialized");
  }
  return init_err_;
}

Result<WorkflowFlowRunModel> FlowRunService::LoadRun(const Context& ctx,
                                                     std::string_view run_id) const {
  Result<WorkflowFlowRunModel> run = repo_->Get(ctx, TrimmedText(run_id));
  // Just the missing record is turned into the service's own error, wrapped so that Is still finds
  // it; other store errors pass through unchanged. The message quotes the id as given, though the
  // lookup trimmed it.
  if (!run.ok() && Is(run.error(), sqldb::ErrRecordNotFound())) {
    return Errorf("%w: %s", ErrFlowRunNotFound, run_id);
  }
  return run;
}

// The guard judges projects, so the run is loaded to learn which one it belongs to. Without a
// guard nothing is loaded, and an unknown id goes unnoticed here.
Error FlowRunService::RequireRunWrite(const Context& ctx, std::string_view run_id) {
  PLUVO_TRY(Ready());
  if (!project_write_guard_) return Error();
  PLUVO_ASSIGN_OR_RETURN(WorkflowFlowRunModel run, LoadRun(ctx, run_id));
  return project_write_guard_(ctx, run.project_id);
}

Result<FlowRunView> FlowRunService::RefreshRun(const Context& ctx, std::string_view run_id) {
  PLUVO_TRY(Ready());
  // Held from the load to the finished view, submissions included, so a second refresh through
  // this service starts from what the first one saved.
  std::lock_guard<std::mutex> lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(WorkflowFlowRunModel run, LoadRun(ctx, run_id));
  PLUVO_ASSIGN_OR_RETURN(FlowDefinition definition, ParseFlowDefinition(run.definition_json));
  return RefreshAndView(ctx, run, definition);
}

// Takes no lock itself; RefreshRun calls it with mu_ held. The order matters: the view is built
// from the run as RefreshStages left it, and the media are then added to that view.
Result<FlowRunView> FlowRunService::RefreshAndView(const Context& ctx, WorkflowFlowRunModel& run,
                                                   const FlowDefinition& definition) {
  PLUVO_ASSIGN_OR_RETURN(FlowPublicContract contract, RefreshStages(ctx, run, definition));
  PLUVO_ASSIGN_OR_RETURN(FlowRunView view, BuildFlowRunView(contract, run));
  AttachRunMedia(*tasks_, view, contract, run);
  return view;
}

// The three passes share one map of states, so an effect carries through in a single call: if a's
// task has one valid result, pass 1 confirms a, pass 2 finds b ready and submits it, and pass 3
// judges the run with both in view.
Result<FlowPublicContract> FlowRunService::RefreshStages(const Context& ctx,
                                                         WorkflowFlowRunModel& run,
                                                         const FlowDefinition& definition) {
  const FlowPublicContract contract = DeriveFlowContract(definition);
  PLUVO_ASSIGN_OR_RETURN(FlowRunStates states, ReadFlowRunState(run));
  PLUVO_ASSIGN_OR_RETURN(FlowRunInputs inputs, ReadFlowRunInputs(run));
  bool dirty = false;

  // Pass 1: record what the tasks produced, whatever the run's status.
  for (const FlowStage& stage : contract.stages) {
    auto it = states.find(stage.id);
    // A stage without a saved state is passed over here and in pass 2, but pass 3 counts it as
    // unconfirmed, so such a run cannot complete.
    if (it == states.end()) continue;
    FlowRunStageState& state = it->second;
    if (state.status == kFlowStageSubmitting && state.task_id.empty()) {
      // The submission may have reached generation; submitting again could run it twice.
      state.status = kFlowStageFailed;
      state.error = kFlowStageSubmissionInterrupted;
      dirty = true;
      continue;
    }
    // A stage awaiting confirmation is read again because its results may have dwindled: two or
    // more keep it waiting, one is confirmed, none fails it.
    const bool awaiting = state.status == kFlowStageAwaitingConfirmation;
    if ((state.status != kFlowStageGenerating && !awaiting) || state.task_id.empty()) continue;
    Result<std::pair<FlowTaskSnapshot, bool>> read = tasks_->FlowTaskSnapshot(state.task_id);
    // A task that cannot be read or is not known says nothing about its outcome, so the stage
    // stays as it is for the next refresh.
    if (!read.ok() || !read->second) continue;
    const FlowTaskSnapshot& task = read->first;
    if (task.failed) {
      state.status = kFlowStageFailed;
      state.error = task.error;
      dirty = true;
      continue;
    }
    if (!task.completed) continue;
    const std::vector<FlowRunCandidate> valid = ValidFlowCandidates(task.assets);
    if (awaiting && valid.size() >= 2) continue;
    if (valid.empty()) {
      state.status = kFlowStageFailed;
      state.error = "generation completed without valid results";
    } else if (valid.size() == 1) {
      state.status = kFlowStageConfirmed;
      // The slot number comes from the result, not from its place in the list: a lone valid result
      // in slot 3 is confirmed as 3.
      state.confirmed_slot = valid.front().slot_index;
    } else {
      state.status = kFlowStageAwaitingConfirmation;
    }
    dirty = true;
  }

  // Pass 2: submit the stages whose dependencies are all confirmed. Each is saved as
  // submitting first and with its task id after, so no refresh submits it twice.
  for (const FlowStage& stage : contract.stages) {
    // Tested on each turn because SaveSubmittedStage may swap in a row that someone else has
    // cancelled meanwhile; the remaining stages are then not submitted. The states are looked up
    // anew below for the same reason.
    if (run.status != kRunRunning) break;
    auto it = states.find(stage.id);
    if (it == states.end() || it->second.status != kFlowStagePending) continue;
    bool ready = true;
    for (const std::string& dependency : stage.depends_on) {
      auto dep = states.find(dependency);
      if (dep == states.end() || dep->second.status != kFlowStageConfirmed) ready = false;
    }
    if (!ready) continue;
    Result<FlowGenerationRequest> request =
        BuildStageRequest(ctx, states, inputs, definition, run, stage);
    // Fails this stage alone; the loop goes on to the others.
    if (!request.ok()) {
      it->second.status = kFlowStageFailed;
      it->second.error = request.error().Message();
      dirty = true;
      continue;
    }
    // Copied before the mark, to be laid over whatever version of the states is current when the
    // outcome is saved.
    FlowRunStageState submitted = it->second;
    it->second.status = kFlowStageSubmitting;
    PLUVO_TRY(WriteFlowRunState(run, states));
    // If this save fails, for instance on a moved revision, the refresh ends before anything has
    // been submitted.
    PLUVO_TRY(repo_->Update(ctx, run));
    // The save wrote the whole map, so earlier changes of this refresh are stored with it.
    dirty = false;
    Result<std::string> task_id = submitter_->SubmitFlowGeneration(ctx, *request);
    if (task_id.ok()) {
      submitted.status = kFlowStageGenerating;
      submitted.task_id = *task_id;
    } else {
      submitted.status = kFlowStageFailed;
      // A refused submission becomes the stage's error and is saved like a success; the refresh
      // itself goes on.
      submitted.error = task_id.error().Message();
    }
    PLUVO_TRY(SaveSubmittedStage(ctx, run, states, stage.id, submitted));
  }

  // Pass 3: settle the run.
  if (run.status == kRunRunning) {
    bool all_confirmed = true;
    bool any_failed = false;
    for (const FlowStage& stage : contract.stages) {
      auto it = states.find(stage.id);
      const std::string_view status = it == states.end() ? "" : std::string_view(it->second.status);
      if (status != kFlowStageConfirmed) all_confirmed = false;
      if (status == kFlowStageFailed) any_failed = true;
    }
    // Completion needs at least one output in the contract and every stage confirmed, not just the
    // output stages. Otherwise one failed stage fails the run, even while others are generating.
    if (!contract.outputs.empty() && all_confirmed) {
      run.status = "completed";
      dirty = true;
    } else if (any_failed) {
      run.status = "failed";
      dirty = true;
    }
  }

  if (dirty) {
    PLUVO_TRY(WriteFlowRunState(run, states));
    PLUVO_TRY(repo_->Update(ctx, run));
  }
  return contract;
}

// Works on copies, so the caller's run and states are replaced as a pair, and not at all when an
// error is returned.
Error FlowRunService::SaveSubmittedStage(const Context& ctx, WorkflowFlowRunModel& run,
                                         FlowRunStates& states, const std::string& stage_id,
                                         const FlowRunStageState& submitted) const {
  WorkflowFlowRunModel attempt = run;
  FlowRunStates attempt_states = states;
  for (int i = 0;; ++i) {
    attempt_states[stage_id] = submitted;
    PLUVO_TRY(WriteFlowRunState(attempt, attempt_states));
    Error err = repo_->Update(ctx, attempt);
    if (!err) {
      run = std::move(attempt);
      states = std::move(attempt_states);
      return Error();
    }
    // With three attempts, conflicts on the first two lead to a reload and one on the third is
    // returned. Another kind of error is returned at once.
    if (!Is(err, ErrFlowRunRevisionConflict) || i + 1 >= kSubmittedSaveAttempts) return err;
    // Someone else saved the run meanwhile: keep their changes and add the task id to them.
    PLUVO_ASSIGN_OR_RETURN(attempt, repo_->Get(ctx, run.id));
    PLUVO_ASSIGN_OR_RETURN(attempt_states, ReadFlowRunState(attempt));
    auto fresh = attempt_states.find(stage_id);
    if (fresh == attempt_states.end() || fresh->second.status != kFlowStageSubmitting) {
      // The attempt was replaced (rerolled) meanwhile; the fresh run stands as it is.
      run = std::move(attempt);
      states = std::move(attempt_states);
      return Error();
    }
  }
}

// Puts a request together without saving or submitting anything. An error returned here ends up as
// the stage's error text.
Result<FlowGenerationRequest> FlowRunService::BuildStageRequest(const Context& ctx,
                                                                const FlowRunStates& states,
                                                                const FlowRunInputs& inputs,
                                                                const FlowDefinition& definition,
                                                                const WorkflowFlowRunModel& run,
                                                                const FlowStage& stage) const {
  const WorkflowGraph& graph = definition.private_graph;
  const GraphNode* node = graph.NodeByID(stage.id);
  if (node == nullptr || !node->config.has_value()) {
    return Errorf("stage %q has no generation config", stage.id);
  }
  PLUVO_ASSIGN_OR_RETURN(std::optional<FlowRunGenerationSettings> settings,
                         ReadFlowRunSettings(run));

  std::string route_id;
  FlowParams params;
  // The stage's own route comes first, then the run's route if its kind is the node's, then the
  // default. A run route for video thus serves a video stage but leaves an image stage to the
  // default. The params are taken from the same place as the route, so the two are not mixed.
  if (settings) {
    if (auto it = settings->stages.find(stage.id);
        it != settings->stages.end() && !it->second.route_id.empty()) {
      route_id = it->second.route_id;
      params = it->second.params;
    } else if (!TrimmedText(settings->route_id).empty() && settings->kind == node->kind) {
      route_id = TrimmedText(settings->route_id);
      params = settings->params;
    }
  }
  if (route_id.empty() && routes_) {
    auto [found_route, found] = routes_->DefaultFlowRoute(ctx, run.project_id, node->kind);
    if (found) {
      route_id = TrimmedText(found_route.route_id);
      params = found_route.params.value_or(FlowParams{});
    }
  }
  if (route_id.empty()) {
    return Errorf("stage %q needs a %s model: none selected for this run and no default configured",
                  stage.id, node->kind);
  }

  FlowGenerationRequest request;
  std::map<std::string, int, std::less<>> counters;
  // The node's own references take the first image numbers: with two of them, the first upstream
  // image is number 3. They are also put first in the list.
  counters["image"] = static_cast<int>(node->config->reference_asset_ids.size());
  for (const std::string& id : node->config->reference_asset_ids) {
    request.reference_items.push_back({.asset_id = id});
    request.reference_asset_ids.push_back(id);
  }
  FlowReferenceTokens tokens;
  // The order of the ports fixes the order of the references. The numbers run per kind of source
  // across the ports and do not start again at each one.
  for (std::string_view port : {"references", "audio", "video"}) {
    for (const std::string& source_id : graph.UpstreamSourcesOn(stage.id, port)) {
      const GraphNode* source = graph.NodeByID(source_id);
      if (source == nullptr) continue;
      std::vector<FlowValueItem> items;
      switch (ClassifyFlowNode(*source, HasIncomingEdge(graph, source->id))) {
        case FlowNodeRole::kInput: {
          auto input = inputs.find(source->id);
          // An input the run was not given adds no reference and is not an error here.
          if (input != inputs.end()) items = input->second.Values();
          break;
        }
        case FlowNodeRole::kConstant: {
          if (!source->value.has_value()) break;
          if (!source->value->resource_id.empty()) {
            // Only a resolver that is also a resource store can supply a pinned resource; with
            // another one the stage fails instead of going without its reference.
            auto* store = dynamic_cast<FlowResourceStore*>(resolver_.get());
            if (store == nullptr) return Error("pack resource store unavailable");
            PLUVO_ASSIGN_OR_RETURN(
                FlowValueItem item,
                store->PinnedFlowResource(ctx, source->value->resource_id, source->kind));
            items.push_back(std::move(item));
          } else {
            items = NodeValueItems(*source->value);
          }
          break;
        }
        case FlowNodeRole::kStage: {
          FlowRunStageState upstream;
          if (auto it = states.find(source->id); it != states.end()) upstream = it->second;
          Result<std::vector<FlowRunCandidate>> chosen = FlowConfirmedAssets(*tasks_, upstream);
          if (!chosen.ok()) {
            return Errorf("stage %q upstream %q: %w", stage.id, source->id, chosen.error());
          }
          for (const FlowRunCandidate& c : *chosen) {
            items.push_back({.asset_id = c.asset_id, .url = c.url});
          }
          break;
        }
      }
      for (const FlowValueItem& item : items) {
        // An item with text alone cannot be attached, so it takes no number and leaves no gap in
        // the numbering.
        if (item.asset_id.empty() && item.url.empty()) continue;
        request.reference_items.push_back({.asset_id = item.asset_id, .url = item.url});
        tokens[source->id].push_back(
            Sprintf("@%s%d", FlowKindLabel(source->kind), ++counters[source->kind]));
        // An item with both goes into the flat lists by its asset id alone, while reference_items
        // above keeps both.
        if (!item.asset_id.empty()) {
          request.reference_asset_ids.push_back(item.asset_id);
        } else {
          request.reference_urls.push_back(item.url);
        }
      }
    }
  }
  // Has to follow the loop: the prompt is given the numbered tokens of each source, which are
  // complete only now.
  PLUVO_ASSIGN_OR_RETURN(request.prompt, FlowStagePrompt(graph, inputs, tokens, *node));

  request.asset_title = TrimmedText(run.asset_title);
  // A blank run title falls back to the stage's, so stages of an untitled run are told apart by
  // their own titles.
  if (request.asset_title.empty()) request.asset_title = TrimmedText(stage.title);
  request.capability_id = run.capability_id;
  request.document_id = run.document_id;
  request.kind = node->kind;
  request.params = std::move(params);
  request.project_id = run.project_id;
  request.resource_type = run.resource_type;
  request.route_id = std::move(route_id);
  request.section_id = run.section_id;
  return request;
}

}  // namespace pluvo::service::workflow
