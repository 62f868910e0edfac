/*
 * Two builders that each append one group of routes, for storage and for browser bookmarks, to the
 * shared feature_routes list. Because they append and do not assign, running a builder twice on
 * the same bag would add its routes twice, and the order of the list follows the order of the
 * builders.
 */
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/browserbookmarks/browser_bookmarks.h"
#include "services/server/internal/http/browserbookmarks/routes.h"
#include "services/server/internal/http/storage/routes.h"
#include "services/server/internal/http/storage/storage.h"

namespace pluvo::app {

http::router::AreaBuilder StorageRouteArea(std::shared_ptr<service::storage::Service> storage) {
  return [storage](http::router::Handlers& handlers) {
    handlers.feature_routes.push_back(http::storage::Routes(http::storage::NewStorage(storage)));
  };
}

http::router::AreaBuilder BrowserBookmarkRouteArea(
    std::shared_ptr<const service::browserbookmark::Service> bookmarks) {
  return [bookmarks](http::router::Handlers& handlers) {
    handlers.feature_routes.push_back(
        http::browserbookmarks::Routes(http::browserbookmarks::NewBrowserBookmarks(bookmarks)));
  };
}

}  // namespace pluvo::app
