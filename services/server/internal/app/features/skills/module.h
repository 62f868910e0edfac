// The skills feature: the pack skills (within a project's packs in effect when asked) and the
// coding agent's local skill inventory; each group only when its service exists.
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::skillsmodule {

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::skillsmodule
