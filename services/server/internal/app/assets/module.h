// The asset catalog module of serve: the manager of the older per-project file catalogs
// (the only way to reach one), the workspace's asset library, the creation service that
// puts library assets into a section's creation candidates, and the asset storage the
// library's bytes live in; NewModule also installs the catalog hooks of the media facade
// and the generation tasks and lists. Built once by the assets module, which fences a
// project's file catalog through the project services while the project moves; the
// workers run the library's metadata loop (RunMetadataWorker).
//
//   std::shared_ptr<Library> library = NewLibrary({.root = root, ...});  // before the facade
//   Module assets = NewModule({.workspace_dir = root, ..., .library = library});  // is copied
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "packages/base/context.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_manager.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/browserdownload/creation_candidates.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/generation/lists/list_asset_service.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::service::assetstorage {
class AssetStorage;
}  // namespace pluvo::service::assetstorage

namespace pluvo::app::assets {

struct LibraryInputs {
  std::string root;  // the workspace directory
  std::string media_dir;
  std::shared_ptr<sqldb::Handle> db;  // the workspace database
  std::shared_ptr<repository::projects::WorkspaceRepository> workspace;
  // The archived files and the cover preparation of the media facade; may be null.
  std::shared_ptr<const service::media::MediaAssets> media;
  std::string cover_scratch_dir;
};

// The library over local storage at the root with a local processor; the assets module
// replaces both with the configured ones.
[[nodiscard]] std::shared_ptr<service::assetcatalog::Library> NewLibrary(const LibraryInputs& in);

// The media facade's cover preparation as the library's hook.
[[nodiscard]] service::assetcatalog::CoverPreparation MediaCoverPreparation(
    std::shared_ptr<const service::media::MediaAssets> media);

struct ModuleInputs {
  std::string workspace_dir;
  std::string media_dir;
  std::shared_ptr<sqldb::Handle> db;  // the workspace database
  std::shared_ptr<repository::projects::WorkspaceRepository> workspace;
  std::shared_ptr<service::documents::Service> documents;
  std::shared_ptr<service::media::MediaAssets> media;
  std::shared_ptr<service::generation::tasks::Service> tasks;
  std::optional<service::generation::lists::GenerationListAssetService> list_assets;
  // The library the media facade was built with; null builds one here.
  std::shared_ptr<service::assetcatalog::Library> library;
  std::string cover_scratch_dir;
  // Where the library's bytes live; the web target shares generation artifacts there too.
  std::shared_ptr<const service::assetstorage::AssetStorage> storage;
};

struct Module {
  std::shared_ptr<service::assetcatalog::legacy::Manager> manager;
  std::shared_ptr<service::assetcatalog::Library> library;
  std::shared_ptr<const service::assetcatalog::assetuse::Service> use;
  // A section's creation candidates as imports join them; null without the list service.
  std::shared_ptr<service::browserdownload::CreationCandidateList> candidates;
  std::shared_ptr<const service::assetstorage::AssetStorage> storage;
};

// Every service of the inputs may be null; its hooks are then left out.
[[nodiscard]] Module NewModule(ModuleInputs in);

}  // namespace pluvo::app::assets
