#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/settings/model_plugins.h"

namespace pluvo::app {

http::router::AreaBuilder SettingsRouteArea(
    std::shared_ptr<service::modelplugins::Service> model_plugins,
    std::shared_ptr<http::settings::ModelPluginExtensions> extensions) {
  return [model_plugins, extensions](http::router::Handlers& handlers) {
    // Filled without a package manager too: its routes then answer that plug-ins are
    // unavailable instead of no route.
    handlers.model_plugins = http::settings::NewModelPlugins(model_plugins, extensions);
  };
}

}  // namespace pluvo::app
