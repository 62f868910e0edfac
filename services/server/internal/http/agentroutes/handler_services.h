// The facade as the session and event handlers take it: the session operations and the session
// event stream (messages and decisions go to the agent application itself). Session errors reach
// the handlers in the session service's kinds, so that an unknown session, one of another project
// and one with an active run keep their own answers.
//
//   auto services = NewAgentHandlerServices(api);
//   handlers.feature_routes.push_back(Routes(NewAgentSessions(services, platform::id::RandomID)));
#pragma once

#include <memory>
#include <optional>

#include "services/server/internal/http/agentroutes/agent_chat.h"
#include "services/server/internal/http/agentroutes/agent_events.h"
#include "services/server/internal/http/agentroutes/agent_sessions.h"
#include "services/server/internal/http/agentroutes/api.h"

namespace pluvo::http::agentroutes {

class AgentHandlerServices final : public AgentSessionOperations, public AgentEventService {
 public:
  explicit AgentHandlerServices(std::shared_ptr<API> api) : api_(std::move(api)) {}

  std::pair<AgentSessionStatus, Error> AgentSessionStatusForProject(
      const Context& ctx, std::string_view session_id, std::string_view project_id) override;
  Result<AgentSessionSummary> ArchiveAgentSession(const Context& ctx, std::string_view session_id,
                                                  std::string_view project_id) override;
  CancelOutcome CancelAgentSession(const Context& ctx, std::string_view session_id,
                                   std::string_view project_id) override;
  Error ContinueAgentSession(const Context& ctx, std::string_view new_session_id,
                             std::string_view project_id,
                             std::string_view source_session_id) override;
  Error CreateAgentSession(const Context& ctx, std::string_view session_id,
                           std::string_view project_id) override;
  Error DeleteAgentSession(const Context& ctx, std::string_view session_id,
                           std::string_view project_id) override;
  Result<std::vector<AgentSessionSummary>> ListAgentSessions(const Context& ctx,
                                                             std::string_view project_id,
                                                             std::string_view lifecycle) override;
  Result<std::vector<AgentSessionSummary>> ListRunningAgentSessions(const Context& ctx) override;
  std::pair<AgentSessionStatus, Error> PreparePiAgentSession(const Context& ctx,
                                                             std::string_view session_id,
                                                             std::string_view project_id) override;
  Result<std::pair<std::string, bool>> ProjectAgentSessionID(const Context& ctx,
                                                             std::string_view project_id) override;
  Result<AgentSessionSummary> RestoreAgentSession(const Context& ctx, std::string_view session_id,
                                                  std::string_view project_id) override;

  Result<std::vector<service::agentcontracts::AgentEvent>> LoadAgentEvents(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      int64_t after_sequence, int limit) override;
  std::string NewEventID() override;
  void StartAgentSessionAhead(const Context& ctx, std::string_view session_id,
                              std::string_view project_id) override;
  service::events::AgentEventSubscription SubscribeAgentEvents() override;

 private:
  std::shared_ptr<API> api_;
};

[[nodiscard]] std::shared_ptr<AgentHandlerServices> NewAgentHandlerServices(
    std::shared_ptr<API> api);

// The chat endpoints over the chat journal service and the facade: the facade's pending
// permissions and account reader, and the application's history decoration while an
// application exists. Null without a chat service.
[[nodiscard]] std::optional<AgentChat> NewAgentChatHandlers(
    std::shared_ptr<API> api, std::shared_ptr<service::chat::Service> chat);

// The error in the session service's kinds: the coordinator's unknown session, project
// mismatch and active run (or revision conflict) wrapped in them; anything else unchanged.
[[nodiscard]] Error SessionErrorForHandlers(const Error& err);

}  // namespace pluvo::http::agentroutes
