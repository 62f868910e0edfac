// The asset area of serve: the asset library's routes and the reopen route over the project
// services, the media routes over the media facade and the project reference asset routes.
#pragma once

#include <memory>

#include "services/server/internal/app/feature.h"

namespace pluvo::app::assetsmodule {

// Without a library the library routes give their answers for a missing one; without the media
// facade there are no media or reference asset routes.
[[nodiscard]] http::router::AreaBuilder Routes(
    std::shared_ptr<const service::assetcatalog::Library> library,
    std::shared_ptr<const service::media::MediaAssets> media,
    std::shared_ptr<const service::assetcatalog::assetuse::Service> asset_use,
    std::shared_ptr<service::workspacestate::Service> state);

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::assetsmodule
