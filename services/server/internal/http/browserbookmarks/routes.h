// The browser bookmarks' own routes on the API group: list and save at
// /api/v1/browser-bookmarks, the order, and a bookmark's rename and delete.
//
//   handlers.feature_routes.push_back(
//       browserbookmarks::Routes(browserbookmarks::NewBrowserBookmarks(service)));
#pragma once

#include "services/server/internal/http/browserbookmarks/browser_bookmarks.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::browserbookmarks {

void RegisterRoutes(routes::APIGroups& groups, const BrowserBookmarks& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(BrowserBookmarks handler);

}  // namespace pluvo::http::browserbookmarks
