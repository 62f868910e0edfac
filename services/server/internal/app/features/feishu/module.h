// The Feishu feature of serve: the bridge over the workspace's Feishu store, the app
// settings, the credential store and the workspace registry, reaching the agent application,
// its journal, the models the runtime offers and the studio's selection cards; its route
// area (the bot settings and a project's binding), its loop, and the source the agent's
// session lists show for a session bound to a chat. A workspace without the Feishu tables
// has no bridge: the routes answer 503 "飞书服务不可用" and there is no loop.
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::feishumodule {

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::feishumodule
