// API: the agent facade of the HTTP layer. Handlers and MCP server factories reach every
// agent operation through it; it checks that a named session exists in the named project,
// maps the coordinator's errors to an HTTP status and a message for the user, builds run
// reports with their wait timings and announces saved project briefs. Without an agent
// application every operation fails "agent runtime is unavailable" (503).
//
//   auto api = std::make_shared<httpapi::API>(httpapi::APIConfig{.agent_application = app, ...});
//   auto [answer, status, err] = api->SubmitAgentMessage(ctx, request);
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
#include "services/server/internal/service/agent/application.h"
#include "services/server/internal/service/agent/sessions/session_service.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/events/adapters.h"
#include "services/server/internal/service/projects/project_brief.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::app::httpapi {

using service::agent::AgentSessionStatus;
using service::agent::AgentSessionSummary;

// "agent runtime is unavailable": there is no agent application.
[[nodiscard]] const Error& ErrAgentRuntimeUnavailable();

struct AgentWaitInterval {
  std::string start;  // RFC 3339
  std::string end;
  std::string kind;  // "business" or "native"

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("start", &AgentWaitInterval::start), json::Field("end", &AgentWaitInterval::end),
      json::Field("kind", &AgentWaitInterval::kind));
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
  json::Raw details = json::Raw("null");

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("version", &AgentRunReport::version),
      json::Field("projectId", &AgentRunReport::project_id, json::kOmitEmpty),
      json::Field("sessionId", &AgentRunReport::session_id),
      json::Field("runId", &AgentRunReport::run_id), json::Field("status", &AgentRunReport::status),
      json::Field("message", &AgentRunReport::message, json::kOmitEmpty),
      json::Field("threadId", &AgentRunReport::thread_id, json::kOmitEmpty),
      json::Field("turnId", &AgentRunReport::turn_id, json::kOmitEmpty),
      json::Field("configurationId", &AgentRunReport::configuration_id, json::kOmitEmpty),
      json::Field("waitTimingsMs", &AgentRunReport::wait_timings_ms),
      json::Field("waitIntervals", &AgentRunReport::wait_intervals, json::kOmitEmpty),
      json::Field("waitTimingsPartial", &AgentRunReport::wait_timings_partial, json::kOmitEmpty),
      json::Field("observedAt", &AgentRunReport::observed_at),
      json::Field("details", &AgentRunReport::details));
};

// The waits of a run between start and observed: the business (confirmation card) and the
// native (engine interaction) intervals, none when their source could not be read. Fills
// "total", "businessConfirmationWait", "nativeInteractionWait", "interactionWait" and
// "totalExcludingInteractionWait" and the clipped intervals of the report.
void FillRunWaitTimings(
    AgentRunReport& report, Time start, Time observed,
    const std::optional<std::vector<service::selections::WaitInterval>>& business,
    const std::optional<std::vector<service::selections::WaitInterval>>& native);

// The HTTP status and the error to show for an error of the agent application.
[[nodiscard]] std::pair<int, Error> CoordinatorMessageError(const Error& err);

struct APIConfig {
  std::function<Error()> readiness;
  std::shared_ptr<service::chat::Service> chat;
  std::shared_ptr<service::events::Broker> events;
  std::shared_ptr<service::agent::sessions::SessionService> agent_sessions;
  std::shared_ptr<service::agent::AgentApplication> agent_application;  // may be absent
  std::shared_ptr<service::selections::Service> selection;              // may be absent
  std::string agent_bridge_url;
  std::string agent_bridge_token;  // a secret: never logged
};

template <typename T>
struct StatusResult {
  T value;
  int status = 200;
  Error err;
};

class API {
 public:
  explicit API(APIConfig config) : config_(std::move(config)) {}

  // Sessions. Ids come session first, then project.
  [[nodiscard]] Result<pluvo::agent::Session> CreateAgentSession(const Context& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view project_id);
  [[nodiscard]] Error ContinueAgentSession(const Context& ctx, std::string_view new_session_id,
                                           std::string_view project_id,
                                           std::string_view source_session_id);
  [[nodiscard]] Result<std::pair<std::string, bool>> ProjectAgentSessionID(
      const Context& ctx, std::string_view project_id);
  [[nodiscard]] Result<std::vector<AgentSessionSummary>> ListAgentSessions(
      const Context& ctx, std::string_view project_id, std::string_view lifecycle);
  [[nodiscard]] Result<std::vector<AgentSessionSummary>> ListRunningAgentSessions(
      const Context& ctx);
  [[nodiscard]] std::pair<AgentSessionStatus, Error> AgentSessionStatusForProject(
      const Context& ctx, std::string_view session_id, std::string_view project_id);
  struct CancelResult {
    AgentSessionStatus status;
    bool cancelled = false;
    Error err;
  };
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

  // Messages, permissions and interactions.
  [[nodiscard]] StatusResult<service::agent::AgentMessageResponse> SubmitAgentMessage(
      const Context& ctx, service::agent::contracts::AgentMessageRequest request);
  [[nodiscard]] StatusResult<AgentSessionStatus> ResolveAgentPermission(
      const Context& ctx, const service::agent::contracts::AgentPermissionDecisionRequest& request);
  [[nodiscard]] StatusResult<AgentSessionStatus> ResolveAgentInteraction(
      const Context& ctx,
      const service::agent::contracts::AgentInteractionDecisionRequest& request);
  [[nodiscard]] std::vector<service::agent::contracts::AgentPermissionRequest>
  PendingAgentPermissions(std::string_view session_id) const;

  // Announces a saved brief to the project's agents.
  void PublishProjectBriefUpdated(std::string_view project_id,
                                  const service::projects::ProjectBrief& brief) const;

  // Run state and configuration.
  [[nodiscard]] Result<AgentRunReport> ReadAgentRunReport(const Context& ctx,
                                                          std::string_view project_id,
                                                          std::string_view session_id,
                                                          std::string_view run_id) const;
  [[nodiscard]] std::pair<std::string, bool> ResolveActiveAgentRunID(
      std::string_view session_id, std::string_view project_id) const;
  [[nodiscard]] const std::string& AgentBridgeURL() const { return config_.agent_bridge_url; }
  [[nodiscard]] const std::string& AgentBridgeToken() const { return config_.agent_bridge_token; }
  [[nodiscard]] Error ReadinessError() const;

 private:
  [[nodiscard]] Error EnsureCoordinatorSession(const Context& ctx, std::string_view project_id,
                                               std::string_view session_id) const;
  [[nodiscard]] std::pair<std::string, bool> ResolveActiveAgentRun(
      const Context& ctx, std::string_view session_id, std::string_view project_id) const;

  APIConfig config_;
};

}  // namespace pluvo::app::httpapi
