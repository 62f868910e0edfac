#include "services/server/internal/app/route_areas.h"

namespace pluvo::app {

http::router::AreaBuilder SystemRouteArea(http::system::ReadinessFunc readiness,
                                          const http::router::RouterOptions& options) {
  const http::system::HealthIdentity identity = options.health_identity;
  const http::system::PublicMessageFunc public_message = options.health_public_message;
  return [readiness, identity, public_message](http::router::Handlers& handlers) {
    handlers.health = http::system::NewHealth(readiness, identity, public_message);
  };
}

}  // namespace pluvo::app
