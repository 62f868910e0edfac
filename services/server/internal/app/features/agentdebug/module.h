// The agent debug routes over the run diagnostics store, with the run reports of the agent
// facade, the run messages of the chat service, the sessions and runs of the agent
// application and the coordinator's run list where they exist; none without the store.
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::agentdebugmodule {

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::agentdebugmodule
