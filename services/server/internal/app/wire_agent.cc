// Module agent: recovers interrupted runs and builds the agent coordinator, its store, engines and
// projector. So far only the start-up pause of the sessions a restart cut off is assembled.
#include "packages/base/log.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/platform/timestamp/timestamp.h"

namespace pluvo::app {

Error ApplicationAssembly::WireAgent(const Context& ctx, const kernel::ModuleContext&) {
  // A session whose run the last shutdown cut off would otherwise show as running for good.
  // The pause is a courtesy to the lists: a failure leaves them as they were.
  if (const auto& sessions = workspace_repos.agent_sessions) {
    if (Error err = sessions->ReconcileInterruptedRuns(ctx, {"running", "waiting"},
                                                       "上次运行已因应用重启暂停。",
                                                       platform::timestamp::NowRFC3339Nano());
        err) {
      Log().Warn("reconciling interrupted agent sessions failed", {{"error", err}});
    }
  }
  return Error();
}

}  // namespace pluvo::app
