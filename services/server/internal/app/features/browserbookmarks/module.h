// The embedded browser's bookmarks: the bookmark service over the settings database (with
// the default bookmarks seeded once) and its routes. Without the settings database the routes
// answer that the service is unavailable, naming why the databases did not open.
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::bookmarksmodule {

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::bookmarksmodule
