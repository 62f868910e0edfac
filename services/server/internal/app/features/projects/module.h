// The project area of serve: the project list, lifecycle, metadata, configuration, brief and
// the closed transfer routes over the workspace's project services, and the two project
// guards of the router (the read-only check and the web account's project check).
#pragma once

#include <memory>

#include "services/server/internal/app/feature.h"

namespace pluvo::app::projectsmodule {

// The writability and web account guards are the document service's, and a saved brief is
// announced through the agent facade when there is one. In the web target the answers name
// no directory of the server. Adds nothing without a complete workspace state.
[[nodiscard]] http::router::AreaBuilder Routes(
    std::shared_ptr<service::workspacestate::Service> state,
    std::shared_ptr<const http::agentroutes::API> api, bool web_mode);

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::projectsmodule
