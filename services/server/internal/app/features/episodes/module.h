// The episodes feature: the saved episode timelines of the workspace's documents, over its
// database, and their previews rendered from the media facade's files with its configured
// ffmpeg; the library decides which of its own assets a project may play. No routes without
// the documents or the database.
#pragma once

#include "services/server/internal/app/feature.h"

namespace pluvo::app::episodesmodule {

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::episodesmodule
