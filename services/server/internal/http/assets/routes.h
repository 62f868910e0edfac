// The browser hand-over feature's own routes on the API group: the desktop shell's transfer
// upload at /api/v1/desktop-transfers/:id, and the list, preparation, import and removal of
// browser downloads.
//
//   handlers.feature_routes.push_back(assets::Routes(assets::NewBrowserDownloads(service)));
#pragma once

#include "services/server/internal/http/assets/browser_downloads.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::assets {

void RegisterRoutes(routes::APIGroups& groups, const BrowserDownloads& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(BrowserDownloads handler);

}  // namespace pluvo::http::assets
