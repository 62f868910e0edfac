/*
 * Adapts the debug store, the API's run report and the chat service's message readers to the agent
 * debug handlers. The store is required, while the API and chat each add their own callbacks when
 * present. The callbacks share ownership of what they call.
 */
#include "packages/base/json.h"
#include "services/server/internal/app/httpapi/api.h"
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/debug/agent_debug.h"
#include "services/server/internal/service/chat/service.h"

namespace pluvo::app {

// The coordinator's run list and the session and run authorisers are not filled here yet:
// without them the run routes answer that the session or run is unavailable.
http::router::AreaBuilder AgentDebugRouteArea(std::shared_ptr<service::agentdebug::Store> store,
                                              std::shared_ptr<httpapi::API> api,
                                              std::shared_ptr<service::chat::Service> chat) {
  return [store, api, chat](http::router::Handlers& handlers) {
    // With no store, nothing is assigned, even if the API and chat are there.
    if (!store) return;
    http::debug::AgentDebug debug{.store = store};
    if (api) {
      debug.report = [api](const Context& ctx, std::string_view project_id,
                           std::string_view session_id,
                           std::string_view run_id) -> Result<std::string> {
        PLUVO_ASSIGN_OR_RETURN(httpapi::AgentRunReport report,
                               api->ReadAgentRunReport(ctx, project_id, session_id, run_id));
        // The report is serialised here, so the handler receives finished JSON text, and a failure
        // to read or encode it arrives as an error.
        return json::MarshalChecked(report);
      };
    }
    if (chat) {
      debug.messages = [chat](const Context& ctx, std::string_view project_id,
                              std::string_view session_id, std::string_view run_id) {
        return chat->ReadRunDebugMessages(ctx, project_id, session_id, run_id);
      };
      debug.tool_messages = [chat](const Context& ctx, std::string_view project_id,
                                   std::string_view session_id, std::string_view run_id) {
        return chat->ReadRunToolMessages(ctx, project_id, session_id, run_id);
      };
    }
    // Assigned last, since the callbacks must be set before the value is moved.
    handlers.agent_debug = std::move(debug);
  };
}

}  // namespace pluvo::app
