// The agent debug routes over the run diagnostics store, with the run reports of the agent
// facade, the run messages of the chat service, the sessions and runs of the agent
// application and the coordinator's run list where they exist; none without the store.
#pragma once

#include <optional>

#include "services/server/internal/app/feature.h"
#include "services/server/internal/http/debug/agent_debug.h"

namespace pluvo::app::agentdebugmodule {

// The handler group the feature's routes serve, over what the context has; none without the
// diagnostics store.
[[nodiscard]] std::optional<http::debug::AgentDebug> DebugHandler(const FeatureContext& shared);

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::agentdebugmodule
