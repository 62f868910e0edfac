// The workspace's asset library over the workspace database, with the media facade's
// archived files and cover preparation as its hooks. Its storage back end is configured
// later, by the assets module.
//
//   library = NewWorkspaceLibrary(assembly, media);
//   library->ConfigureStorage(store, processor);
#pragma once

#include <memory>

#include "services/server/internal/app/assembly.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::app {

[[nodiscard]] std::shared_ptr<service::assetcatalog::Library> NewWorkspaceLibrary(
    const ApplicationAssembly& assembly, std::shared_ptr<const service::media::MediaAssets> media);

// The media facade's cover preparation as the library's hook.
[[nodiscard]] service::assetcatalog::CoverPreparation MediaCoverPreparation(
    std::shared_ptr<const service::media::MediaAssets> media);

}  // namespace pluvo::app
