// CoordinatorPiEngine: the coordinator's engine for pi runs. For one run it loads and checks
// the run plan the agent application registered, binds the account of a web run, resolves
// the pi process configuration, reserves the model connection and opens the run's plug-in
// tools, builds the environment, temporary directory and workspace, verifies the prepared
// history snapshot and runs the pi engine library with a run control that adds the route,
// the product resources and the history reference to every checkpoint.
//
//   PLUVO_ASSIGN_OR_RETURN(auto engine, NewCoordinatorPiEngine({.run_plans = plans,
//                                                              .process_config = resolve}));
//   PLUVO_ASSIGN_OR_RETURN(pluvo::agent::RunResult result, engine->Run(ctx, request, sink));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packages/agent/engine.h"
#include "packages/agentpi/config.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/engine/backend.h"
#include "services/server/internal/service/agentapp/engine/capability_resolution.h"
#include "services/server/internal/service/agentapp/engine/pi/process_config.h"
#include "services/server/internal/service/agentapp/engine/run_diagnostics.h"
#include "services/server/internal/service/agentapp/engine/run_plan.h"
#include "services/server/internal/service/agentcontracts/run_request.h"

namespace pluvo::service::agentapp::engine::pi {

struct CoordinatorPiEngineConfig {
  std::map<std::string, std::string> debug_info;
  std::shared_ptr<RunDiagnosticsStore> debug;  // none: no capture
  std::shared_ptr<CoordinatorRunPlanRegistry> run_plans;
  ProcessConfigResolver process_config;
  // Builds the library engine; the library's own when unset.
  std::function<Result<std::shared_ptr<pluvo::agent::Engine>>(agentpi::Config)> new_engine;
  // Reserves the run's model connection; gives its release.
  std::function<Result<std::function<void()>>(const std::string& connection_id)> acquire_connection;
  struct OpenedTools {
    CapabilityResolution resolution;
    std::function<void()> close;
  };
  // Opens the run's plug-in tools (local runs only).
  std::function<Result<OpenedTools>(const Context&, const agentcontracts::AgentRunRequest&)>
      open_tools;
  // Keeps a local session's pi for its next run; none starts pi for every run.
  std::shared_ptr<agentpi::WarmProcesses> warm;
};

class CoordinatorPiEngine : public pluvo::agent::Engine {
 public:
  explicit CoordinatorPiEngine(CoordinatorPiEngineConfig config)
      : configuration_(std::move(config)) {}
  Result<pluvo::agent::RunResult> Run(const Context& ctx, pluvo::agent::RunRequest request,
                                      pluvo::agent::EventSink& sink) override;

 private:
  CoordinatorPiEngineConfig configuration_;
};

[[nodiscard]] Result<std::shared_ptr<CoordinatorPiEngine>> NewCoordinatorPiEngine(
    CoordinatorPiEngineConfig config);

struct PiStartAheadConfig {
  ProcessConfigResolver process_config;
  std::shared_ptr<agentpi::WarmProcesses> warm;
  // Whether the engine captures its runs, whose pi then carries the capture writer.
  std::function<bool()> captures;
};

// Starts, on a thread of the kept processes, the pi a local session's first run would start:
// that run's process configuration, environment without its own variables, workspace and
// engine configuration, with none of its servers; the run then takes it as a kept one. False
// when nothing starts (see WarmProcesses::StartAhead); a failed start is logged there.
bool StartPiAhead(const PiStartAheadConfig& config, const pluvo::agent::Session& session,
                  LikelyRunFunc likely);

// The base entries with the overlay's names replaced in place (the first of each; later
// ones dropped) and the overlay's new names appended in name order.
[[nodiscard]] Result<std::vector<std::string>> MergePiEngineEnvironment(
    const std::vector<std::string>& base, const std::map<std::string, std::string>& overlay);

// The plan request against the coordinator's request (ids, binding, project, working
// directory, capabilities).
[[nodiscard]] Error ValidateCoordinatorPiRunPlan(const pluvo::agent::RunRequest& request,
                                                 const CoordinatorRunPlan& plan);

// "tmp" in the run's session directory, or "" when the request names none.
[[nodiscard]] std::string PiEngineTemporaryDir(const agentcontracts::AgentRunRequest& request);

// Wraps the coordinator's run control: every checkpoint gets the plan's route and, when
// given, the product resources and the history reference in its metadata.
[[nodiscard]] std::shared_ptr<pluvo::agent::RunControl> NewRoutedRunControl(
    std::shared_ptr<pluvo::agent::RunControl> control, std::string route,
    std::vector<agentcontracts::AgentResource> resources, std::string history_path,
    std::string history_digest);

}  // namespace pluvo::service::agentapp::engine::pi
