/*
 * Fills the agent part of the HTTP handlers from the agent API and the optional chat service. The
 * returned builder owns shared references to both, so the callbacks it installs stay valid after
 * the caller lets go. Sessions and events are built over one shared services object, while
 * messages, permissions, chat and attachments work from the API directly.
 */
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/agentroutes/api.h"
#include "services/server/internal/http/agentroutes/handler_services.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/chat/service.h"

namespace pluvo::app {

http::router::AreaBuilder AgentRouteArea(std::shared_ptr<http::agentroutes::API> api,
                                         std::shared_ptr<service::chat::Service> chat,
                                         EventStreamIntervals streams) {
  return [api = std::move(api), chat = std::move(chat), streams](http::router::Handlers& handlers) {
    // Without an API the handlers are left exactly as they came in.
    if (!api) return;
    std::shared_ptr<http::agentroutes::AgentHandlerServices> services =
        http::agentroutes::NewAgentHandlerServices(api);
    http::agentroutes::AgentSessions sessions = http::agentroutes::NewAgentSessions(
        services, [](std::string_view prefix) { return platform::id::RandomID(prefix); });
    if (chat) {
      // The With call returns a changed value, so it must be assigned back before sessions is
      // moved into the handlers. Without chat, no file deletion is attached.
      sessions = sessions.WithAgentSessionFileDelete(
          [chat](const Context& ctx, std::string_view project_id, std::string_view session_id) {
            const std::string account = domain::AccountID(ctx);
            // A context with an account deletes by account and session and ignores the project id;
            // the project is used when the account is empty.
            if (!account.empty()) return chat->DeleteAccountSessionFiles(account, session_id);
            return chat->DeleteAgentSessionFiles(ctx, project_id, session_id);
          });
    }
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
    handlers.agent_sessions = std::move(sessions);
    handlers.agent_messages = http::agentroutes::NewAgentMessages(api);
    handlers.agent_permissions = http::agentroutes::NewAgentPermissions(api);
    handlers.agent_events = http::agentroutes::NewAgentEvents(services).WithIntervals(
        streams.heartbeat, streams.account_check);
    // Chat is passed on even when null, unlike the file deletion above.
    handlers.agent_chat = http::agentroutes::NewAgentChatHandlers(api, chat);
    // Without a store the attachment routes answer 503 rather than 404.
    handlers.agent_attachments = http::agentroutes::NewAgentAttachments(
        http::agentroutes::AdaptAgentAttachmentStore(api->AttachmentStore()));
  };
}

}  // namespace pluvo::app
