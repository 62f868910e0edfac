// Module assets: the asset storage back end, the media processor and the asset library
// over the workspace database, handed to the media facade with the media tools and the
// image thumbnail service.
#include <memory>
#include <string_view>
#include <utility>

#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_lifecycle.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/media_processor.h"
#include "services/server/internal/service/assetcatalog/scope_location.h"
#include "services/server/internal/service/assetstorage/new_storage.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::app {
namespace {

// The media facade's cover preparation as the library's hook.
service::assetcatalog::CoverPreparation CoverPreparation(
    std::shared_ptr<const service::media::MediaAssets> media) {
  return [media = std::move(media)](const Context& ctx, const std::string& source,
                                    const std::string& kind, const std::string& cover) {
    return media->PrepareLibraryCover(ctx, source, kind, cover);
  };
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
  media_assets = std::make_shared<service::media::MediaAssets>(
      service::media::MediaAssets::NewMediaAssetsFromRepository(
          workspace_repos.media_assets, media_dir, workspace_paths.root, projects, Error()));
  std::shared_ptr<const service::media::MediaAssets> media = media_assets;
  library = std::make_shared<service::assetcatalog::Library>(service::assetcatalog::LibraryOptions{
      .root = workspace_paths.root,
      .db = databases->workspace_db,
      .locate =
          service::assetcatalog::WorkspaceScopeLocation(workspace_paths.root, media_dir, project),
      .project = project,
      .archived_file =
          [media](const Context& ctx, bool poster,
                  const repository::assetcatalog::AssetModel& row) {
            return media->ArchivedLibraryFile(ctx, poster, row);
          },
      .cover = CoverPreparation(media),
  });
  std::shared_ptr<const service::assetstorage::AssetStorage> store = std::move(storage);
  std::shared_ptr<const service::assetcatalog::MediaProcessor> processor;
  if (assets.processor == config::assetstorage::kBackendOSS) {
    PLUVO_ASSIGN_OR_RETURN(processor, service::assetcatalog::NewOSSProcessor(store));
  } else {
    processor =
        std::make_shared<service::assetcatalog::LocalProcessor>(store, CoverPreparation(media));
  }
  library->ConfigureStorage(std::move(store), std::move(processor));
  media_assets->SetLibrary(library);
  media_assets->SetMediaToolPaths(config.ffmpeg_path, config.ffmpeg_bin_dir);
  media_assets->SetImagePreviewService(service::imagepreview::NewService(
      workspace_paths.ImageThumbnailCacheDir(), /*max_dimension=*/960, /*jpeg_quality=*/80));
  asset_use = std::make_shared<const service::assetcatalog::assetuse::Service>();

  // The catalog manager of the older per-project file catalogs: the project-asset
  // suspender of the project lifecycle, closed with the application resource
  // "asset-catalog" when the host closes.
  namespace legacy = service::assetcatalog::legacy;
  std::shared_ptr<legacy::Manager> catalogs = legacy::NewWorkspaceManager(
      workspace_paths.root, media_dir, project, databases->workspace_db);
  PLUVO_TRY(OwnApplicationResource(module, legacy::kCatalogResource,
                                   legacy::CatalogManagerCleanup(catalogs)));
  if (workspace_state && workspace_state->Projects()) {
    workspace_state->Projects()->SetProjectAssetSuspender(legacy::ProjectAssetSuspender(catalogs));
  }
  PLUVO_TRY(WireJianyingDrafts(ctx, module));
  return WireBrowserDownloads(ctx, module);
}

}  // namespace pluvo::app
