// The asset area's own routes: the asset library below /api/v1/asset-catalog with the reopen
// route, the media library of the workspace and of a project, and a project's reference
// assets; and the browser hand-over feature's on the API group: the desktop shell's transfer
// upload at /api/v1/desktop-transfers/:id, and the list, preparation, import and removal of
// browser downloads.
//
//   handlers.feature_routes.push_back(assets::Routes(assets::NewAssetCatalog(services)));
//   handlers.feature_routes.push_back(assets::Routes(assets::NewBrowserDownloads(service)));
#pragma once

#include "services/server/internal/http/assets/asset_catalog.h"
#include "services/server/internal/http/assets/browser_downloads.h"
#include "services/server/internal/http/assets/media_assets.h"
#include "services/server/internal/http/assets/project_assets.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::assets {

void RegisterRoutes(routes::APIGroups& groups, const AssetCatalog& handler);
void RegisterRoutes(routes::APIGroups& groups, const MediaAssets& handler);
void RegisterRoutes(routes::APIGroups& groups, const ProjectAssets& handler);
void RegisterRoutes(routes::APIGroups& groups, const BrowserDownloads& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(AssetCatalog handler);
[[nodiscard]] routes::FeatureRoutes Routes(MediaAssets handler);
[[nodiscard]] routes::FeatureRoutes Routes(ProjectAssets handler);
[[nodiscard]] routes::FeatureRoutes Routes(BrowserDownloads handler);

}  // namespace pluvo::http::assets
