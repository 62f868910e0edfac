// The JianYing draft export of an episode: the export service over the documents' saved
// timelines, the media facade with the asset library, the drafts root of the settings and
// the configured media tools, and its routes; no routes without the timelines or the facade.
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::jianyingmodule {

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::jianyingmodule
