// The storage usage feature: the inventory and cleanup of what the studio keeps on disk,
// by category (the workspace, every registered project's folder, the runtime manager's live
// directory and the desktop shell's update folder), and the loop that keeps it current.
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::storagemodule {

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::storagemodule
