/*
 * Builds the manager from a scope locator and a database projection, and wraps two of its
 * operations as plain functions for callers that need not know its type. Each wrapper holds a
 * shared_ptr, so the manager stays alive as long as either function does. Closing therefore
 * happens by calling the cleanup, not by dropping a reference.
 */
#include "services/server/internal/service/assetcatalog/legacy/catalog_lifecycle.h"

#include <utility>

#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/service/assetcatalog/legacy/database_projection.h"

namespace pluvo::service::assetcatalog::legacy {

std::shared_ptr<Manager> NewWorkspaceManager(std::string workspace_root, std::string media_dir,
                                             ProjectLookup project,
                                             std::shared_ptr<sqldb::Handle> db) {
  return std::make_shared<Manager>(
      WorkspaceScopeLocation(std::move(workspace_root), std::move(media_dir), std::move(project)),
      std::make_shared<DatabaseProjection>(
          repository::assetcatalog::AssetCatalogRepository(std::move(db))));
}

ProjectAssetSuspenderFunc ProjectAssetSuspender(std::shared_ptr<Manager> manager) {
  return [manager = std::move(manager)](std::string_view project_id) {
    return manager->SuspendProject(project_id);
  };
}

std::function<Error(const Context&)> CatalogManagerCleanup(std::shared_ptr<Manager> manager) {
  // The context is ignored, so its cancellation is not passed to Close.
  return [manager = std::move(manager)](const Context&) { return manager->Close(); };
}

}  // namespace pluvo::service::assetcatalog::legacy
