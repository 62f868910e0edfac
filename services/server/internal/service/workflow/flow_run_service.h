// The flow run engine: one service shared by all requests that holds the run store and the
// collaborators of the flow runs. A run advances by refreshes: the results of the stages
// waiting on generation tasks are recorded, every stage whose dependencies are confirmed is
// submitted, and the run's status is settled.
//
//   FlowRunService runs(store, packs, routes, submitter, tasks);
//   PLUVO_ASSIGN_OR_RETURN(FlowRunView view, runs.RefreshRun(ctx, run_id));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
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

using ProjectWriteGuard = std::function<Error(const Context& ctx, std::string_view project_id)>;

class FlowRunService {
 public:
  // Without store, resolver, submitter or task reader every operation fails with "flow run
  // service is not initialized"; with them, init_err (when set) is answered instead.
  FlowRunService(std::shared_ptr<repository::workflow::WorkflowFlowRunRepository> repo,
                 std::shared_ptr<FlowResolver> resolver,
                 std::shared_ptr<const FlowRouteDefaulter> routes,
                 std::shared_ptr<const FlowGenerationSubmitter> submitter,
                 std::shared_ptr<const FlowTaskReader> tasks, Error init_err = Error());

  void SetProjectPackScopeResolver(std::shared_ptr<const FlowPackScopeResolver> scope);
  void SetInputValidator(std::shared_ptr<const FlowInputValidator> validator);
  void SetProjectWriteGuard(ProjectWriteGuard guard);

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
