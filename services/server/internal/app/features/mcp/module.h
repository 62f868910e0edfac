// The MCP endpoints behind the agent bridge token with the studio's MCP servers: the
// generation, document and external servers, then the asset library, the project management
// and plug-in tools, and the global authoring servers, each built per request for the
// session's live run as the agent facade names it.
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::mcpmodule {

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::mcpmodule
