// The UI's records of an agent session: the summary the session lists show and the status
// of its current run. The session service fills the index fields; the agent application adds
// the engine, model and pending-card fields; a stop answers the status with whether it
// stopped a run.
//
//   sessions::AgentSessionStatus status = service.Status(ctx, "session-1");
//   PLUVO_ASSIGN_OR_RETURN(std::string wire, json::MarshalChecked(status));
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/agent/event.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"
#include "services/server/internal/service/agentcontracts/session_source.h"

namespace pluvo::service::agentapp::sessions {

// The UI's view of a session.
struct AgentSessionSummary {
  std::optional<agentcontracts::SessionSource> source;  // the outside chat, if any
  std::string session_id;
  std::string run_id;
  std::string project_id;
  std::string title;
  std::string last_status;
  std::string last_message;
  std::string updated_at;
  std::string archived_at;
  bool running = false;
  bool context_compacting = false;
  std::optional<pluvo::agent::ModelActivity> model_activity;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("source", &AgentSessionSummary::source, json::kOmitEmpty),
      json::Field("sessionId", &AgentSessionSummary::session_id),
      json::Field("runId", &AgentSessionSummary::run_id, json::kOmitEmpty),
      json::Field("projectId", &AgentSessionSummary::project_id, json::kOmitEmpty),
      json::Field("title", &AgentSessionSummary::title, json::kOmitEmpty),
      json::Field("lastStatus", &AgentSessionSummary::last_status, json::kOmitEmpty),
      json::Field("lastMessage", &AgentSessionSummary::last_message, json::kOmitEmpty),
      json::Field("updatedAt", &AgentSessionSummary::updated_at, json::kOmitEmpty),
      json::Field("archivedAt", &AgentSessionSummary::archived_at, json::kOmitEmpty),
      json::Field("running", &AgentSessionSummary::running),
      json::Field("contextCompacting", &AgentSessionSummary::context_compacting, json::kOmitEmpty),
      json::Field("modelActivity", &AgentSessionSummary::model_activity, json::kOmitEmpty));
};

struct AgentSessionStatus {
  std::string engine_id;
  std::string execution_engine_id;
  std::string prepared_engine_id;
  std::string continued_from_session_id;
  std::string session_id;
  std::string run_id;
  bool running = false;
  bool context_compacting = false;
  std::optional<pluvo::agent::ModelActivity> model_activity;
  std::string last_status;
  std::string last_message;
  std::string stop_reason;
  std::string runtime_route;
  std::string provider;
  std::string model;
  std::vector<agentcontracts::AgentPermissionRequest> pending_permissions;
  std::vector<std::string> pending_interaction_ids;
  std::string project_id;  // not written

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("engineId", &AgentSessionStatus::engine_id, json::kOmitEmpty),
      json::Field("executionEngineId", &AgentSessionStatus::execution_engine_id),
      json::Field("preparedEngineId", &AgentSessionStatus::prepared_engine_id, json::kOmitEmpty),
      json::Field("continuedFromSessionId", &AgentSessionStatus::continued_from_session_id,
                  json::kOmitEmpty),
      json::Field("sessionId", &AgentSessionStatus::session_id),
      json::Field("runId", &AgentSessionStatus::run_id, json::kOmitEmpty),
      json::Field("running", &AgentSessionStatus::running),
      json::Field("contextCompacting", &AgentSessionStatus::context_compacting, json::kOmitEmpty),
      json::Field("modelActivity", &AgentSessionStatus::model_activity, json::kOmitEmpty),
      json::Field("lastStatus", &AgentSessionStatus::last_status, json::kOmitEmpty),
      json::Field("lastMessage", &AgentSessionStatus::last_message, json::kOmitEmpty),
      json::Field("stopReason", &AgentSessionStatus::stop_reason, json::kOmitEmpty),
      json::Field("runtimeRoute", &AgentSessionStatus::runtime_route, json::kOmitEmpty),
      json::Field("provider", &AgentSessionStatus::provider, json::kOmitEmpty),
      json::Field("model", &AgentSessionStatus::model, json::kOmitEmpty),
      json::Field("pendingPermissions", &AgentSessionStatus::pending_permissions, json::kOmitEmpty),
      json::Field("pendingInteractionIds", &AgentSessionStatus::pending_interaction_ids));
};

// What a stop of a session's run answers: the session's status after it, and whether a run
// was stopped at all (false for an idle session).
struct SessionCancelResult {
  AgentSessionStatus status;
  bool cancelled = false;
  Error err;
};

}  // namespace pluvo::service::agentapp::sessions
