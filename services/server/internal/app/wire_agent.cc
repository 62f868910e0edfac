// Module agent: recovers interrupted runs and builds the agent coordinator, its store, engines and
// projector. So far the session service is assembled: it pauses the sessions a restart cut off
// and guards approval and selection decisions on agent runs; and the run diagnostics store is
// opened for the debug routes.
#include "packages/base/filepath.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/service/agentdebug/store.h"
#include "services/server/internal/service/agent/sessions/session_service.h"

namespace pluvo::app {

Error ApplicationAssembly::WireAgent(const Context& ctx, const kernel::ModuleContext& module) {
  // Detailed captures hold prompts and request bodies: only where debug options are on.
  agent_debug = service::agentdebug::Store::New(
      filepath::Join(workspace_paths.DiagnosticsDir(), "agent-debug", "v1"),
      {.detailed_capture_allowed = config.debug_options_enabled});
  PLUVO_TRY(OwnApplicationResource(module, "agent-debug", [store = agent_debug](const Context&) {
    store->Close();
    return Error();
  }));
  agent_session_service =
      std::make_shared<service::agent::sessions::SessionService>(workspace_repos.agent_sessions);
  // A session whose run the last shutdown cut off would otherwise show as running for good.
  // The pause is a courtesy to the lists: a failure leaves them as they were.
  agent_session_service->ReconcileInterruptedRuns(ctx);
  if (workspace_state) {
    if (const auto& approvals = workspace_state->Approvals()) {
      approvals->SetRunDecisionGuard(agent_session_service);
    }
    if (const auto& selections = workspace_state->Selections()) {
      selections->SetRunDecisionGuard(agent_session_service);
    }
  }
  return Error();
}

}  // namespace pluvo::app
