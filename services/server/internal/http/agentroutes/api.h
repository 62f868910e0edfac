// API: the agent facade of the session handlers and the MCP server factories (messages and
// decisions go to the application itself). It checks that a named session exists in the named
// project, builds run reports with their wait timings, publishes agent events and announces
// saved project briefs. Without an agent application every session operation fails "agent
// runtime is unavailable".
//
//   auto api = std::make_shared<API>(APIConfig{.agent_application = app, ...});
//   PLUVO_ASSIGN_OR_RETURN(AgentRunReport report, api->ReadAgentRunReport(ctx, p, s, run));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/http/agentroutes/agent_messages.h"
#include "services/server/internal/http/agentroutes/session_sources.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/attachments/store.h"
#include "services/server/internal/service/agentapp/sessions/session_service.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/events/adapters.h"
#include "services/server/internal/service/projects/project_brief.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::http::agentroutes {

using service::agentapp::AgentSessionStatus;
using service::agentapp::AgentSessionSummary;

struct AgentWaitInterval {
  std::string start;  // RFC 3339
  std::string end;
  std::string kind;  // "business" or "native"

  static constexpr auto kJsonFields =
      std::make_tuple(::pluvo::json::Field("start", &AgentWaitInterval::start),
                      ::pluvo::json::Field("end", &AgentWaitInterval::end),
                      ::pluvo::json::Field("kind", &AgentWaitInterval::kind));
};

struct AgentRunReport {
  int64_t version = 1;
  std::string project_id;
  std::string session_id;
  std::string run_id;
  std::string status;
  std::string message;
  std::string thread_id;
  std::string turn_id;
  std::string configuration_id;
  std::map<std::string, int64_t> wait_timings_ms;
  std::vector<AgentWaitInterval> wait_intervals;
  bool wait_timings_partial = false;
  std::string observed_at;
  ::pluvo::json::Raw details = ::pluvo::json::Raw("null");

  static constexpr auto kJsonFields = std::make_tuple(
      ::pluvo::json::Field("version", &AgentRunReport::version),
      ::pluvo::json::Field("projectId", &AgentRunReport::project_id, ::pluvo::json::kOmitEmpty),
      ::pluvo::json::Field("sessionId", &AgentRunReport::session_id),
      ::pluvo::json::Field("runId", &AgentRunReport::run_id),
      ::pluvo::json::Field("status", &AgentRunReport::status),
      ::pluvo::json::Field("message", &AgentRunReport::message, ::pluvo::json::kOmitEmpty),
      ::pluvo::json::Field("threadId", &AgentRunReport::thread_id, ::pluvo::json::kOmitEmpty),
      ::pluvo::json::Field("turnId", &AgentRunReport::turn_id, ::pluvo::json::kOmitEmpty),
      ::pluvo::json::Field("configurationId", &AgentRunReport::configuration_id,
                           ::pluvo::json::kOmitEmpty),
      ::pluvo::json::Field("waitTimingsMs", &AgentRunReport::wait_timings_ms),
      ::pluvo::json::Field("waitIntervals", &AgentRunReport::wait_intervals,
                           ::pluvo::json::kOmitEmpty),
      ::pluvo::json::Field("waitTimingsPartial", &AgentRunReport::wait_timings_partial,
                           ::pluvo::json::kOmitEmpty),
      ::pluvo::json::Field("observedAt", &AgentRunReport::observed_at),
      ::pluvo::json::Field("details", &AgentRunReport::details));
};

// The waits of a run between start and observed: the business (confirmation card) and the
// native (engine interaction) intervals, none when their source could not be read. Fills
// "total", "businessConfirmationWait", "nativeInteractionWait", "interactionWait" and
// "totalExcludingInteractionWait" and the clipped intervals of the report.
void FillRunWaitTimings(
    AgentRunReport& report, Time start, Time observed,
    const std::optional<std::vector<service::selections::WaitInterval>>& business,
    const std::optional<std::vector<service::selections::WaitInterval>>& native);

struct APIConfig {
  std::function<Error()> readiness;
  std::shared_ptr<service::chat::Service> chat;
  std::shared_ptr<service::events::Broker> events;
  std::shared_ptr<service::agentapp::sessions::SessionService> agent_sessions;
  std::shared_ptr<service::agentapp::AgentApplication> agent_application;  // may be absent
  std::shared_ptr<service::selections::Service> selection;                 // may be absent
  // The session attachments the agent module keeps; may be absent.
  std::shared_ptr<const service::agentapp::attachments::AgentAttachmentStore> attachments;
  std::string workspace_dir;
  std::string agent_bridge_url;
  std::string agent_bridge_token;  // a secret: never logged
  // Where the listed sessions came from outside the studio; may be absent, and a session no
  // lookup knows shows no source.
  std::shared_ptr<const SessionSources> session_sources;
};

class API final {
 public:
  explicit API(APIConfig config) : config_(std::move(config)) {}

  // Sessions. Ids come session first, then project.
  [[nodiscard]] Result<pluvo::agent::Session> CreateAgentSession(const Context& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view project_id);
  [[nodiscard]] Error ContinueAgentSession(const Context& ctx, std::string_view new_session_id,
                                           std::string_view project_id,
                                           std::string_view source_session_id);
  // Prepares the session for pi, then starts ahead what its first turn would start.
  [[nodiscard]] std::pair<AgentSessionStatus, Error> PreparePiAgentSession(
      const Context& ctx, std::string_view session_id, std::string_view project_id);
  // When the session's first turn becomes likely (it is opened or followed): starts ahead,
  // off the calling thread, what that turn would start. Never fails the caller.
  void StartAgentSessionAhead(const Context& ctx, std::string_view session_id,
                              std::string_view project_id);
  [[nodiscard]] Result<std::pair<std::string, bool>> ProjectAgentSessionID(
      const Context& ctx, std::string_view project_id);
  [[nodiscard]] Result<std::vector<AgentSessionSummary>> ListAgentSessions(
      const Context& ctx, std::string_view project_id, std::string_view lifecycle);
  [[nodiscard]] Result<std::vector<AgentSessionSummary>> ListRunningAgentSessions(
      const Context& ctx);
  [[nodiscard]] std::pair<AgentSessionStatus, Error> AgentSessionStatusForProject(
      const Context& ctx, std::string_view session_id, std::string_view project_id);
  // The status without the ensure step, read with a background context; on a failure only
  // the session id is set.
  [[nodiscard]] AgentSessionStatus StatusForProject(std::string_view session_id,
                                                    std::string_view project_id) const;
  using CancelResult = service::agentapp::sessions::SessionCancelResult;
  [[nodiscard]] CancelResult CancelAgentSession(const Context& ctx, std::string_view session_id,
                                                std::string_view project_id);
  [[nodiscard]] Result<AgentSessionSummary> ArchiveAgentSession(const Context& ctx,
                                                                std::string_view session_id,
                                                                std::string_view project_id);
  [[nodiscard]] Result<AgentSessionSummary> RestoreAgentSession(const Context& ctx,
                                                                std::string_view session_id,
                                                                std::string_view project_id);
  [[nodiscard]] Error DeleteAgentSession(const Context& ctx, std::string_view session_id,
                                         std::string_view project_id);

  // The session's chat; with no session id the project's current session, and an empty
  // chat when the project has none.
  [[nodiscard]] Result<service::chat::AgentChatStateResponse> LoadAccountChat(
      const Context& ctx, std::string_view project_id, std::string_view session_id);

  // The session's waiting tool approvals.
  [[nodiscard]] std::vector<service::agentcontracts::AgentPermissionRequest>
  PendingAgentPermissions(std::string_view session_id) const;

  // Events. The journalled events after after_sequence, at most limit (1,000 when 0 or less).
  [[nodiscard]] Result<std::vector<service::agentcontracts::AgentEvent>> LoadAgentEvents(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      int64_t after_sequence, int limit) const;
  // A new subscription of the broker; an empty one without a broker.
  [[nodiscard]] service::events::AgentEventSubscription SubscribeAgentEvents() const;
  [[nodiscard]] static std::string NewEventID();
  // A publisher bound to one run, publishing through the broker; null without a broker.
  [[nodiscard]] std::unique_ptr<service::events::Bus> NewAgentEventBus(
      std::string_view session_id, std::string_view project_id, std::string_view run_id,
      std::string_view agent_tag) const;
  // Decodes one event posted by a child process and publishes it; nothing is published when
  // it does not decode.
  [[nodiscard]] Error PublishInternalAgentEvent(std::string_view raw) const;

  // Announces a saved brief to the project's agents.
  void PublishProjectBriefUpdated(std::string_view project_id,
                                  const service::projects::ProjectBrief& brief) const;

  // Run state and configuration.
  [[nodiscard]] Result<AgentRunReport> ReadAgentRunReport(const Context& ctx,
                                                          std::string_view project_id,
                                                          std::string_view session_id,
                                                          std::string_view run_id) const;
  // The session's running run in the project, read with the request's context (in the web
  // target it carries the account that owns the session).
  [[nodiscard]] std::pair<std::string, bool> ResolveActiveAgentRunID(
      const Context& ctx, std::string_view session_id, std::string_view project_id) const;
  [[nodiscard]] const std::string& AgentBridgeURL() const { return config_.agent_bridge_url; }
  [[nodiscard]] const std::string& AgentBridgeToken() const { return config_.agent_bridge_token; }
  [[nodiscard]] const std::string& WorkspaceDir() const { return config_.workspace_dir; }
  [[nodiscard]] Error ReadinessError() const;
  // The session exists in the project for the context's account (passes without an agent
  // application); the web account check of agent session routes.
  [[nodiscard]] Error EnsureCoordinatorSession(const Context& ctx, std::string_view project_id,
                                               std::string_view session_id) const;
  [[nodiscard]] const std::shared_ptr<service::agentapp::AgentApplication>& AgentApplication()
      const {
    return config_.agent_application;
  }
  [[nodiscard]] const std::shared_ptr<const service::agentapp::attachments::AgentAttachmentStore>&
  AttachmentStore() const {
    return config_.attachments;
  }

 private:
  void FillSources(const Context& ctx, std::vector<AgentSessionSummary>& summaries) const;

  APIConfig config_;
};

// The readiness of a facade that may be absent: "api handler is nil" without one.
[[nodiscard]] Error ReadinessError(const API* api);

}  // namespace pluvo::http::agentroutes
