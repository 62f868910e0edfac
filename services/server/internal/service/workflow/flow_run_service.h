// The flow run engine: one service shared by all requests that holds the run store and the
// collaborators of the flow runs. A run executes one definition locked by its digest, taken
// from the pack or from a snapshot, and advances by refreshes: the results of the stages
// waiting on generation tasks are recorded, every stage whose dependencies are confirmed is
// submitted, and the run's status is settled. Creating, reading, confirming, rerolling and
// cancelling each refresh once and answer the run's view.
//
//   FlowRunService runs(store, packs, routes, submitter, tasks);
//   PLUVO_ASSIGN_OR_RETURN(FlowRunView view, runs.CreateRun(ctx, {.flow_slug = "f", ...}));
//   PLUVO_ASSIGN_OR_RETURN(view, runs.ConfirmStage(ctx, view.id, "stage-1", 0));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/repository/workflow/repositories.h"
#include "services/server/internal/service/workflow/flow_definition.h"
#include "services/server/internal/service/workflow/flow_interfaces.h"
#include "services/server/internal/service/workflow/flow_run_state.h"

namespace pluvo::service::workflow {

inline const Error ErrFlowRunNotFound = Sentinel("flow run not found", ErrorKind::kNotFound);

// What a stage that was being submitted when its run could not be saved fails with; the
// user rerolls it rather than the engine submitting it again.
inline constexpr std::string_view kFlowStageSubmissionInterrupted =
    "generation submission was interrupted; reroll the stage";

inline const Error ErrFlowRunStageNotAwaitingConfirmation =
    Sentinel("flow run stage is not awaiting confirmation", ErrorKind::kInvalidInput);

using ProjectWriteGuard = std::function<Error(const Context& ctx, std::string_view project_id)>;

// The routes a new run asks for. A stages member, even an empty one, must name every stage.
struct FlowRunGenerationRequest {
  std::string kind;
  FlowParams params;
  std::string route_id;
  std::optional<std::map<std::string, FlowStageGenerationSettings>> stages;

  using R = FlowRunGenerationRequest;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("kind", &R::kind), json::Field("params", &R::params),
                      json::Field("routeId", &R::route_id), json::Field("stages", &R::stages));
};

struct CreateFlowRunInput {
  std::string snapshot_id;  // empty runs the pack's current flow
  std::optional<FlowRunCanvasOwner> canvas;
  std::optional<FlowPublicContract> expected_contract;
  std::string asset_title;
  std::string capability_id;
  std::string document_id;
  std::string flow_slug;
  std::optional<FlowRunGenerationRequest> generation;
  FlowRunInputs inputs;
  std::string pack_id;
  std::string project_id;
  std::string resource_type;
  std::string section_id;
};

// ListRuns also refuses a canvas document without its node and the other way round.
using ListFlowRunsFilter = repository::workflow::FlowRunListFilter;

struct CreateFlowSnapshotInput {
  std::string project_id;
  std::string pack_id;
  std::string flow_slug;
  std::optional<FlowPublicContract> expected_contract;
  std::optional<FlowRunCanvasOwner> canvas;

  using I = CreateFlowSnapshotInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &I::project_id), json::Field("packId", &I::pack_id),
                      json::Field("flowSlug", &I::flow_slug),
                      json::Field("expectedContract", &I::expected_contract, json::kOmitEmpty),
                      json::Field("canvas", &I::canvas, json::kOmitEmpty));
};

struct FlowSnapshotView {
  std::string id;
  std::string pack_id;
  std::string flow_slug;
  FlowPublicContract contract;
  Time created_at;

  using V = FlowSnapshotView;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &V::id), json::Field("packId", &V::pack_id),
                      json::Field("flowSlug", &V::flow_slug), json::Field("contract", &V::contract),
                      json::Field("createdAt", &V::created_at));
};

// The id of the snapshot of one definition of a flow: "flowsnapshot-" and the hex SHA-256 of
// pack id, NUL, slug, NUL and definition digest.
std::string FlowSnapshotID(std::string_view pack_id, std::string_view flow_slug,
                           std::string_view definition_digest);

// What the flow endpoints call.
class FlowRunOperations {
 public:
  virtual ~FlowRunOperations() = default;
  [[nodiscard]] virtual Result<FlowRunView> CancelRun(const Context& ctx,
                                                      std::string_view run_id) = 0;
  [[nodiscard]] virtual Result<FlowRunView> ConfirmStage(const Context& ctx,
                                                         std::string_view run_id,
                                                         std::string_view stage_id,
                                                         int64_t slot_index) = 0;
  [[nodiscard]] virtual Result<FlowRunView> CreateRun(const Context& ctx,
                                                      CreateFlowRunInput in) = 0;
  [[nodiscard]] virtual Result<FlowSnapshotView> CreateSnapshot(
      const Context& ctx, const CreateFlowSnapshotInput& in) = 0;
  [[nodiscard]] virtual Result<FlowRunView> GetRun(const Context& ctx, std::string_view run_id) = 0;
  [[nodiscard]] virtual Result<FlowSnapshotView> GetSnapshot(const Context& ctx,
                                                             std::string_view snapshot_id) = 0;
  [[nodiscard]] virtual Result<std::vector<FlowRunView>> ListRuns(
      const Context& ctx, const ListFlowRunsFilter& filter) = 0;
  [[nodiscard]] virtual Result<FlowRunView> RerollStage(const Context& ctx, std::string_view run_id,
                                                        std::string_view stage_id) = 0;
};

// The checks a run's writes pass; each may be missing, and then checks nothing.
struct FlowRunChecks {
  std::shared_ptr<const FlowPackScopeResolver> pack_scope;
  std::shared_ptr<const FlowInputValidator> input_validator;
  ProjectWriteGuard project_write_guard;
};

class FlowRunService final : public FlowRunOperations {
 public:
  // Without store, resolver, submitter or task reader every operation fails with "flow run
  // service is not initialized"; with them, init_err (when set) is answered instead.
  FlowRunService(std::shared_ptr<repository::workflow::WorkflowFlowRunRepository> repo,
                 std::shared_ptr<FlowResolver> resolver,
                 std::shared_ptr<const FlowRouteDefaulter> routes,
                 std::shared_ptr<const FlowGenerationSubmitter> submitter,
                 std::shared_ptr<const FlowTaskReader> tasks, Error init_err = Error(),
                 FlowRunChecks checks = {});

  // A new run of the snapshot's or the pack's current definition, after its first refresh.
  // When that refresh cannot be saved, the stages it was submitting fail with its error and
  // the stored run's view is answered.
  Result<FlowRunView> CreateRun(const Context& ctx, CreateFlowRunInput in) override;
  // Refreshed only while the project is writable and the pack authorised; else the stored
  // state, without reporting why.
  Result<FlowRunView> GetRun(const Context& ctx, std::string_view run_id) override;
  // Not refreshed, without candidates and outputs.
  Result<std::vector<FlowRunView>> ListRuns(const Context& ctx,
                                            const ListFlowRunsFilter& filter) override;
  Result<FlowRunView> ConfirmStage(const Context& ctx, std::string_view run_id,
                                   std::string_view stage_id, int64_t slot_index) override;
  Result<FlowRunView> RerollStage(const Context& ctx, std::string_view run_id,
                                  std::string_view stage_id) override;
  // Cancelling a run that is not running answers its view unchanged in status.
  Result<FlowRunView> CancelRun(const Context& ctx, std::string_view run_id) override;
  // Pins one definition of a flow; an unchanged flow gives the same snapshot again.
  Result<FlowSnapshotView> CreateSnapshot(const Context& ctx,
                                          const CreateFlowSnapshotInput& in) override;
  // The storage layer's record-not-found for an unknown id.
  Result<FlowSnapshotView> GetSnapshot(const Context& ctx, std::string_view snapshot_id) override;

  // Advances the run by one refresh over its locked definition and answers its view with
  // media. Build and submission failures are recorded on their stages; decoding and save
  // failures are returned.
  [[nodiscard]] Result<FlowRunView> RefreshRun(const Context& ctx, std::string_view run_id);
  // The project write guard for the run's project; passes when none is installed.
  [[nodiscard]] Error RequireRunWrite(const Context& ctx, std::string_view run_id);

 private:
  [[nodiscard]] Error Ready() const;
  [[nodiscard]] Result<WorkflowFlowRunModel> LoadRun(const Context& ctx,
                                                     std::string_view run_id) const;
  // Definitions of runs and snapshots.
  [[nodiscard]] static Result<std::pair<std::string, std::string>> LockFlowDefinition(
      const FlowDefinition& definition);
  [[nodiscard]] static Result<FlowDefinition> SavedFlowDefinition(std::string_view json,
                                                                  std::string_view digest);
  [[nodiscard]] Result<FlowDefinition> AuthorizedRunDefinition(const Context& ctx,
                                                               const WorkflowFlowRunModel& run);
  [[nodiscard]] Error AuthorizeFlowPack(const Context& ctx, std::string_view project_id,
                                        std::string_view pack_id) const;
  [[nodiscard]] Result<FlowDefinition> ResolveFlowDefinition(const Context& ctx,
                                                             std::string_view project_id,
                                                             std::string_view pack_id,
                                                             std::string_view flow_slug) const;
  [[nodiscard]] static Error CompatibleFlowContract(const FlowPublicContract& expected,
                                                    const FlowPublicContract& current);
  [[nodiscard]] Error ValidateCanvasOwner(const Context& ctx,
                                          const std::optional<FlowRunCanvasOwner>& owner,
                                          std::string_view project_id, std::string_view pack_id,
                                          std::string_view flow_slug,
                                          const std::optional<std::string>& snapshot_id) const;
  [[nodiscard]] Error PinFlowResources(const Context& ctx, std::string_view pack_id,
                                       const FlowDefinition& definition) const;
  [[nodiscard]] Result<FlowDefinition> DefinitionForNewRun(const Context& ctx,
                                                           const CreateFlowRunInput& in);
  [[nodiscard]] Result<std::optional<FlowRunGenerationSettings>> PrepareFlowRunSettings(
      const Context& ctx, std::string_view project_id, const FlowPublicContract& contract,
      const std::optional<FlowRunGenerationRequest>& requested) const;
  // The view of the run as stored, after a first refresh that could not be saved.
  [[nodiscard]] Result<FlowRunView> FailedFirstRefresh(const Context& ctx, std::string_view run_id,
                                                       const FlowPublicContract& contract,
                                                       const Error& cause);

  [[nodiscard]] Result<FlowRunView> RefreshAndView(const Context& ctx, WorkflowFlowRunModel& run,
                                                   const FlowDefinition& definition);
  [[nodiscard]] Result<FlowPublicContract> RefreshStages(const Context& ctx,
                                                         WorkflowFlowRunModel& run,
                                                         const FlowDefinition& definition);
  [[nodiscard]] Result<FlowGenerationRequest> BuildStageRequest(const Context& ctx,
                                                                const FlowRunStates& states,
                                                                const FlowRunInputs& inputs,
                                                                const FlowDefinition& definition,
                                                                const WorkflowFlowRunModel& run,
                                                                const FlowStage& stage) const;
  // Saves the stage's state after its submission, retrying the compare-and-swap on a fresh
  // read of the run; run and states become what was saved.
  [[nodiscard]] Error SaveSubmittedStage(const Context& ctx, WorkflowFlowRunModel& run,
                                         FlowRunStates& states, const std::string& stage_id,
                                         const FlowRunStageState& submitted) const;

  ProjectWriteGuard project_write_guard_;
  std::shared_ptr<const FlowInputValidator> input_validator_;
  Error init_err_;
  std::shared_ptr<repository::workflow::WorkflowFlowRunRepository> repo_;
  std::shared_ptr<FlowResolver> resolver_;
  std::shared_ptr<const FlowPackScopeResolver> pack_scope_;
  std::shared_ptr<const FlowRouteDefaulter> routes_;
  std::shared_ptr<const FlowGenerationSubmitter> submitter_;
  std::shared_ptr<const FlowTaskReader> tasks_;
  std::mutex mu_;
};

}  // namespace pluvo::service::workflow
