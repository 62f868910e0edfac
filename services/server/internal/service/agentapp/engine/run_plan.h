// CoordinatorRunPlan: what the agent application prepared for one run besides the
// coordinator's own request (the full run request, the resolved MCP servers, the account
// callbacks of the web target, the display form of the user's message and the release of
// the run's temporary files), kept by run id in the agent module's one registry for the
// engines, the bridge and steering paths and the event projector.
//
//   PLUVO_TRY(plans->Register(std::move(plan)));         // before the coordinator starts it
//   PLUVO_ASSIGN_OR_RETURN(engine::CoordinatorRunPlan mine, plans->Load(run_id));
//   PLUVO_TRY(plans->BindRunContext(run_ctx, run_id));   // the engine now owns the release
//   plans->Delete(run_id);                                // after the terminal event
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/engine/capability_resolution.h"
#include "services/server/internal/service/agentcontracts/display_metadata.h"
#include "services/server/internal/service/agentcontracts/run_request.h"

namespace pluvo::service::agentapp::engine {

struct CoordinatorRunPlan {
  // Re-checks on the run's thread that the run's account may still act (web target).
  std::function<Error(const Context&)> authorize;
  // A context carrying the run's account binding (web target).
  std::function<Context(const Context&)> bind_context;
  // Releases the temporary files of the run's attachments; called once, by the registry
  // while no run context is bound, by the engine run after that.
  std::function<void()> release_files;
  std::optional<Context> run_context;  // the engine run's context, once bound
  agentcontracts::AgentRunRequest request;
  CapabilityResolution capabilities;
  std::string display_prompt;
  std::optional<agentcontracts::DisplayMetadata> display_metadata;

  // Functions and the run context are shared; the request and capabilities are copied;
  // the display metadata goes through JSON (absent when empty or not encodable).
  [[nodiscard]] CoordinatorRunPlan Clone() const;
};

// Safe for any thread. Release functions run after the lock is released, so they may use
// the registry themselves.
class CoordinatorRunPlanRegistry {
 public:
  // Needs the request's session and run ids, a valid capability catalog (kept in its
  // normalised form) and every environment variable the MCP servers reference; refuses a
  // run id that already has a plan. Stores a copy.
  [[nodiscard]] Error Register(const CoordinatorRunPlan& plan);
  // Fails with "binding run context: run unavailable" without a context or a plan.
  [[nodiscard]] Error BindRunContext(const std::optional<Context>& ctx, std::string_view run_id);
  // A copy of the plan.
  [[nodiscard]] Result<CoordinatorRunPlan> Load(std::string_view run_id) const;
  // Removes the plan; one that never bound a run context has its files released.
  void Delete(std::string_view run_id);
  // Removes every plan, releasing the files of those that never bound a run context.
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, CoordinatorRunPlan, std::less<>> plans_;
};

}  // namespace pluvo::service::agentapp::engine
