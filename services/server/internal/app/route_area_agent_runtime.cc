// The agent runtime configuration routes of a project and of the global agent.
#include "services/server/internal/app/agent/picker_options.h"
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/agentroutes/agent_runtime.h"

namespace pluvo::app {

http::router::AreaBuilder AgentRuntimeRouteArea(
    std::shared_ptr<agentmodule::RuntimeConfigInspector> inspector) {
  return [inspector = std::move(inspector)](http::router::Handlers& handlers) {
    http::agentroutes::InspectAgentRuntimeFunc inspect;
    if (inspector) {
      inspect = [inspector](const Context& ctx, std::string_view project_id) {
        return inspector->Inspect(ctx, project_id);
      };
    }
    handlers.agent_runtime = http::agentroutes::NewAgentRuntime(std::move(inspect));
  };
}

}  // namespace pluvo::app
