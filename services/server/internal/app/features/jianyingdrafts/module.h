// The JianYing draft export of an episode: its routes over the export service the generation
// module built over the document timelines, the media facade and the drafts root of the
// settings; no routes without it.
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::jianyingmodule {

[[nodiscard]] Result<Feature> Start(const ApplicationAssembly& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::jianyingmodule
