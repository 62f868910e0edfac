// The prompt packs feature: the prompt packs with their resources, a project's prompt-pack
// settings over the project configurations and the pack scopes, and the prompt library; each
// group only when its service exists.
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::packsmodule {

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::packsmodule
