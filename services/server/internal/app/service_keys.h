// The services the ten application modules export, one each, under "pluvo." and the
// module id (module generation-start exports "pluvo.generation-started"). A module whose
// feature services are not assembled yet exports a Marker, so that the modules after it
// still see their requirement met.
//
//   Result<httpserver::Handler> router = kernel::LookupService(scope, app::kHTTPService);
#pragma once

#include <memory>

#include "packages/httpserver/router.h"
#include "packages/kernel/ids.h"
#include "services/server/internal/repository/resources/database_resources.h"

namespace pluvo::app {

// The value of a service that stands only for "this module has started".
struct Marker {};

// The open database resources.
inline const kernel::ServiceKey<std::shared_ptr<repository::resources::DatabaseResources>>
    kDatabaseService{"pluvo.database"};
inline const kernel::ServiceKey<Marker> kSettingsService{"pluvo.settings"};
inline const kernel::ServiceKey<Marker> kGenerationServicesService{"pluvo.generation-services"};
inline const kernel::ServiceKey<Marker> kBusinessService{"pluvo.business"};
inline const kernel::ServiceKey<Marker> kAssetsService{"pluvo.assets"};
inline const kernel::ServiceKey<Marker> kPluginsService{"pluvo.plugins"};
inline const kernel::ServiceKey<Marker> kGenerationStartedService{"pluvo.generation-started"};
inline const kernel::ServiceKey<Marker> kAgentService{"pluvo.agent"};
// The real router.
inline const kernel::ServiceKey<httpserver::Handler> kHTTPService{"pluvo.http"};
inline const kernel::ServiceKey<Marker> kWorkersService{"pluvo.workers"};

}  // namespace pluvo::app
