/*
 * Installs the browser download handlers over the given service and keeps it alive through the
 * builder; without a service the handlers stay untouched.
 */
#include <memory>
#include <utility>

#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/assets/browser_downloads.h"

namespace pluvo::app {

http::router::AreaBuilder BrowserDownloadRouteArea(
    std::shared_ptr<service::browserdownload::Service> downloads) {
  return [downloads = std::move(downloads)](http::router::Handlers& handlers) {
    if (downloads) handlers.browser_downloads = http::assets::NewBrowserDownloads(downloads);
  };
}

}  // namespace pluvo::app
