// The workflows feature: the canvas service over the canvas store and the flow run service
// over the run store, the prompt packs and the generation module's services through the flow
// adapters, both behind the documents' workflow write guard; and their routes (the flow
// routes only with the prompt packs, which hold the flow catalogue).
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::workflowsmodule {

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::workflowsmodule
