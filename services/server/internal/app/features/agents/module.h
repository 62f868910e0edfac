// The agent area of serve: the sessions, event streams, chat and attachments of the account-wide
// and the project agents over the agent facade, their messages and decisions over the agent
// application itself, the runtime configuration routes over the inspector, and the router's two
// agent guards (the web account's session check and the web agent bridge's run token).
#pragma once

#include <memory>

#include "services/server/internal/app/feature.h"

namespace pluvo::app::agentsmodule {

// A deleted session's files go through the chat service (the account's when the request has one).
// Nothing without the facade.
[[nodiscard]] http::router::AreaBuilder Routes(std::shared_ptr<http::agentroutes::API> api,
                                               std::shared_ptr<service::chat::Service> chat,
                                               EventStreamIntervals streams = {});

// The agent runtime configuration routes over the inspector; without it they answer 503.
[[nodiscard]] http::router::AreaBuilder RuntimeRoutes(
    std::shared_ptr<agentmodule::RuntimeConfigInspector> inspector);

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::agentsmodule
