// The browser hand-over: the transfer store below the workspace's hidden directory, the
// download service importing through the media facade with its project and document-section
// checks (an import aimed at a section joins its creation candidates), its routes and its
// import loop.
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::browserdownloadsmodule {

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::browserdownloadsmodule
