/*
 * Makes one bookmark service over the settings repository and registers its routes, with no
 * background loop.
 */
#include "services/server/internal/app/features/browserbookmarks/module.h"

#include <memory>

#include "services/server/internal/http/browserbookmarks/browser_bookmarks.h"
#include "services/server/internal/http/browserbookmarks/routes.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/browserbookmark/service.h"

namespace pluvo::app::bookmarksmodule {

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  // The database error is handed over beside the repository, so the service is built even when the
  // database did not open. The route builder's capture keeps the service alive after Start
  // returns.
  auto bookmarks = std::make_shared<const service::browserbookmark::Service>(
      service::browserbookmark::SettingsRepository(shared.settings_repos.browser_bookmarks),
      [] { return platform::id::MustRandomID("bookmark"); }, shared.database_err);
  return Feature{.routes = [bookmarks](http::router::Handlers& handlers) {
    handlers.feature_routes.push_back(
        http::browserbookmarks::Routes(http::browserbookmarks::NewBrowserBookmarks(bookmarks)));
  }};
}

}  // namespace pluvo::app::bookmarksmodule
