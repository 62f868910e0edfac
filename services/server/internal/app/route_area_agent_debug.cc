#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/debug/agent_debug.h"

namespace pluvo::app {

http::router::AreaBuilder AgentDebugRouteArea(std::shared_ptr<service::agentdebug::Store> store) {
  return [store](http::router::Handlers& handlers) {
    if (store) handlers.agent_debug = http::debug::AgentDebug{.store = store};
  };
}

}  // namespace pluvo::app
