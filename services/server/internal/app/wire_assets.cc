// Module assets: the asset storage back end, the media processor and the asset library
// over the workspace database, handed to the generation module's media facade.
#include <memory>
#include <string_view>
#include <utility>

#include "packages/base/log.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/workspace_library.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"
#include "services/server/internal/service/assetcatalog/crash_sweep.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_lifecycle.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/media_processor.h"
#include "services/server/internal/service/assetcatalog/scope_location.h"
#include "services/server/internal/service/assetstorage/new_storage.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/workspace/workspace_paths.h"
#include "services/server/internal/service/workspacestate/stray_write_files.h"

namespace pluvo::app {
namespace {

// What a killed process left of the library goes before the first request: no upload or
// cover of this process can be in flight yet.
void SweepLibraryDebris(const Context& ctx, const service::assetcatalog::Library& library,
                        const service::workspace::WorkspacePaths& paths) {
  const Time started = service::workspacestate::ProcessStartTime();
  service::assetcatalog::SweepCoverScratch(paths.CoverScratchDir(), started);
  Result<int> removed =
      service::assetcatalog::SweepUnpublishedUploads(ctx, paths.root, library.repo(), started);
  if (!removed.ok()) {
    Log().Warn("unpublished uploads could not be swept", {{"error", removed.error()}});
  } else if (*removed > 0) {
    Log().Info("unpublished upload objects removed", {{"count", *removed}});
  }
}

}  // namespace

Error ApplicationAssembly::WireAssets(const Context& ctx, const kernel::ModuleContext& module) {
  // Checked before anything is built, so that storage settings the target refuses end
  // the start instead of leaving a library without a store.
  PLUVO_ASSIGN_OR_RETURN(config::assetstorage::Config assets,
                         config::assetstorage::Normalize(config.assets, config.web_mode));
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<service::assetstorage::AssetStorage> storage,
                         service::assetstorage::New(assets, workspace_paths.root));

  std::shared_ptr<repository::projects::WorkspaceRepository> projects = workspace_repos.workspace;
  service::assetcatalog::ProjectLookup project =
      [projects](const Context& ctx, std::string_view id) { return projects->GetProject(ctx, id); };
  // The generation module built the facade with its media tools and thumbnails.
  if (!media_assets) {
    media_assets = std::make_shared<service::media::MediaAssets>(
        service::media::MediaAssets::NewMediaAssetsFromRepository(
            workspace_repos.media_assets, media_dir, workspace_paths.root, projects, Error()));
    media_assets->SetMediaToolPaths(config.ffmpeg_path, config.ffmpeg_bin_dir);
    media_assets->SetImagePreviewService(service::imagepreview::NewService(
        workspace_paths.ImageThumbnailCacheDir(), /*max_dimension=*/960, /*jpeg_quality=*/80));
  }
  std::shared_ptr<const service::media::MediaAssets> media = media_assets;
  // Built with the generation module, whose facade copies must hold it from the start.
  if (!library) library = NewWorkspaceLibrary(*this, media);
  std::shared_ptr<const service::assetstorage::AssetStorage> store = std::move(storage);
  std::shared_ptr<const service::assetcatalog::MediaProcessor> processor;
  if (assets.processor == config::assetstorage::kBackendOSS) {
    PLUVO_ASSIGN_OR_RETURN(processor, service::assetcatalog::NewOSSProcessor(store));
  } else {
    processor = std::make_shared<service::assetcatalog::LocalProcessor>(
        store, MediaCoverPreparation(media), workspace_paths.CoverScratchDir());
  }
  library->ConfigureStorage(std::move(store), std::move(processor));
  SweepLibraryDebris(ctx, *library, workspace_paths);
  media_assets->SetLibrary(library);
  asset_use = std::make_shared<const service::assetcatalog::assetuse::Service>();

  // The catalog manager of the older per-project file catalogs: the project-asset
  // suspender of the project lifecycle, closed with the application resource
  // "asset-catalog" when the host closes.
  namespace legacy = service::assetcatalog::legacy;
  std::shared_ptr<legacy::Manager> catalogs = legacy::NewWorkspaceManager(
      workspace_paths.root, media_dir, project, databases->workspace_db);
  PLUVO_TRY(OwnApplicationResource(module, legacy::kCatalogResource,
                                   legacy::CatalogManagerCleanup(catalogs)));
  catalog = catalogs;
  if (workspace_state && workspace_state->Projects()) {
    workspace_state->Projects()->SetProjectAssetSuspender(legacy::ProjectAssetSuspender(catalogs));
  }
  PLUVO_TRY(WireJianyingDrafts(ctx, module));
  return WireBrowserDownloads(ctx, module);
}

}  // namespace pluvo::app
