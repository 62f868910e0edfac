/*
 * Builds the agent area as two route builders, one over the agent facade and one over the runtime
 * inspector, and joins them into a single feature without a loop. Building registers nothing yet:
 * the routes and the two guards reach the handlers when the feature's routes function is called.
 * The builders and the hooks they install hold shared pointers to what they call, so the facade,
 * the chat service and the application live as long as the handlers that use them.
 */
#include "services/server/internal/app/features/agents/module.h"

#include <optional>
#include <utility>

#include "services/server/internal/app/agent/picker_options.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/agentroutes/api.h"
#include "services/server/internal/http/agentroutes/handler_services.h"
#include "services/server/internal/http/agentroutes/routes.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::agentsmodule {

http::router::AreaBuilder Routes(std::shared_ptr<http::agentroutes::API> api,
                                 std::shared_ptr<service::chat::Service> chat,
                                 EventStreamIntervals streams) {
  return [api = std::move(api), chat = std::move(chat), streams](http::router::Handlers& handlers) {
    // Returning here also leaves both guards unset, so the handlers get nothing at all from this
    // builder.
    if (!api) return;
    // The session and the event handlers share this one services object, which is why it is copied
    // into both and not moved.
    std::shared_ptr<http::agentroutes::AgentHandlerServices> services =
        http::agentroutes::NewAgentHandlerServices(api);
    http::agentroutes::AgentSessions sessions = http::agentroutes::NewAgentSessions(
        services, [](std::string_view prefix) { return platform::id::RandomID(prefix); });
    if (chat) {
      // The hook is added by replacing the handler value. Without a chat service the sessions stay
      // as they were built, with no file deletion attached.
      sessions = sessions.WithAgentSessionFileDelete(
          [chat](const Context& ctx, std::string_view project_id, std::string_view session_id) {
            // The account is read from each request's context, not when the routes are built. With
            // an account the files are found by account and session, and the project id is not
            // used; without one, as when AccountID gives an empty string, the project and session
            // ids name them.
            const std::string account = domain::AccountID(ctx);
            if (!account.empty()) return chat->DeleteAccountSessionFiles(account, session_id);
            return chat->DeleteAgentSessionFiles(ctx, project_id, session_id);
          });
    }
    // This guard is set even without an agent application; the facade itself then decides about
    // the session.
    handlers.require_account_session = [api](const Context& ctx, std::string_view project_id,
                                             std::string_view session_id) {
      return api->EnsureCoordinatorSession(ctx, project_id, session_id);
    };
    // Without an agent application no run exists, so no run token can be accepted.
    if (std::shared_ptr<service::agentapp::AgentApplication> application =
            api->AgentApplication()) {
      handlers.authorize_agent_run = [application](const Context& ctx, std::string_view token,
                                                   std::string_view session_id,
                                                   std::string_view run_id) {
        return application->AuthorizeRun(ctx, token, session_id, run_id);
      };
    }
    namespace ha = http::agentroutes;
    std::vector<http::routes::FeatureRoutes>& routes = handlers.feature_routes;
    routes.push_back(ha::Routes(std::move(sessions)));
    // Messages and decisions go straight to the application; without one they answer 503.
    routes.push_back(ha::Routes(ha::NewAgentMessages(api->AgentApplication())));
    routes.push_back(ha::Routes(ha::NewAgentPermissions(api->AgentApplication())));
    routes.push_back(ha::Routes(
        ha::NewAgentEvents(services).WithIntervals(streams.heartbeat, streams.account_check)));
    // The chat handlers are optional: when none can be made from the facade and the chat service,
    // the chat routes are left out and the remaining ones are still registered.
    if (std::optional<ha::AgentChat> chat_handlers = ha::NewAgentChatHandlers(api, chat)) {
      routes.push_back(ha::Routes(*std::move(chat_handlers)));
    }
    // Without a store the attachment routes answer 503 rather than 404.
    routes.push_back(
        ha::Routes(ha::NewAgentAttachments(ha::AdaptAgentAttachmentStore(api->AttachmentStore()))));
  };
}

http::router::AreaBuilder RuntimeRoutes(
    std::shared_ptr<agentmodule::RuntimeConfigInspector> inspector) {
  return [inspector = std::move(inspector)](http::router::Handlers& handlers) {
    // Without an inspector this function stays empty, and the routes are registered over it all
    // the same.
    http::agentroutes::InspectAgentRuntimeFunc inspect;
    if (inspector) {
      inspect = [inspector](const Context& ctx, std::string_view project_id) {
        return inspector->Inspect(ctx, project_id);
      };
    }
    handlers.feature_routes.push_back(
        http::agentroutes::Routes(http::agentroutes::NewAgentRuntime(std::move(inspect))));
  };
}

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  // The chat service belongs to the workspace state, so without that state a null one is passed
  // and Routes skips the file deletion.
  http::router::AreaBuilder agents =
      Routes(shared.agent_api, shared.workspace_state ? shared.workspace_state->Chat() : nullptr,
             shared.event_streams);
  http::router::AreaBuilder runtime = RuntimeRoutes(shared.agent_runtime_inspector);
  return Feature{.routes = [agents = std::move(agents),
                            runtime = std::move(runtime)](http::router::Handlers& handlers) {
    agents(handlers);
    runtime(handlers);
  }};
}

}  // namespace pluvo::app::agentsmodule
