// The agent declarations the model connections read from the installed plug-ins: each
// enabled and ready plug-in whose current manifest names an agent connector service, with
// its icon and model families, in the package manager's order.
#pragma once

#include <vector>

#include "services/server/internal/service/pluginstore/installation.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::app {

[[nodiscard]] std::vector<service::providerconnection::models::AgentDeclaration>
PluginAgentDeclarations(const std::vector<service::pluginstore::Installation>& installed);

}  // namespace pluvo::app
