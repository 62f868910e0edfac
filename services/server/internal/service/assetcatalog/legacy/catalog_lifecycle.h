// Where the catalog manager joins the application: the manager of a workspace over its
// database projection, the project-asset suspender that the project lifecycle calls
// around moving a project directory, and the cleanup of the application resource
// "asset-catalog" that closes the manager when the host closes.
//
//   auto manager = legacy::NewWorkspaceManager(root, media_dir, lookup, workspace_db);
//   projects->SetProjectAssetSuspender(legacy::ProjectAssetSuspender(manager));
//   PLUVO_TRY(OwnApplicationResource(module, legacy::kCatalogResource,
//                                    legacy::CatalogManagerCleanup(manager)));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_manager.h"
#include "services/server/internal/service/assetcatalog/scope_location.h"

namespace pluvo::service::assetcatalog::legacy {

inline constexpr std::string_view kCatalogResource = "asset-catalog";

// The project id -> resume function form of the project lifecycle's suspenders.
using ProjectAssetSuspenderFunc =
    std::function<Result<std::function<void()>>(std::string_view project_id)>;

// The manager of a workspace's older project catalogs: located by the workspace's scope
// locator and projected into the workspace database.
[[nodiscard]] std::shared_ptr<Manager> NewWorkspaceManager(std::string workspace_root,
                                                           std::string media_dir,
                                                           ProjectLookup project,
                                                           std::shared_ptr<sqldb::Handle> db);

// SuspendProject of the manager.
[[nodiscard]] ProjectAssetSuspenderFunc ProjectAssetSuspender(std::shared_ptr<Manager> manager);

// Close of the manager, for the shutdown of the resource kCatalogResource.
[[nodiscard]] std::function<Error(const Context&)> CatalogManagerCleanup(
    std::shared_ptr<Manager> manager);

}  // namespace pluvo::service::assetcatalog::legacy
