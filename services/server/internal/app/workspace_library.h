// The workspace's asset library over the workspace database, with the media facade's
// archived files and cover preparation as its hooks. It starts on local storage; the
// assets module configures the storage back end and the media processor later.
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

}  // namespace pluvo::app
