// The user's answers to a run's questions: an interaction (an action, possibly with form
// values) and a permission (one of the offered permission options). The project id comes
// from the route, not from the JSON body.
#pragma once

#include <string>

#include "packages/base/json.h"
#include "packages/base/json_value.h"

namespace pluvo::service::agentcontracts {

struct AgentInteractionDecisionRequest {
  std::string project_id;  // from the route
  std::string session_id;
  std::string run_id;
  std::string interaction_id;
  std::string action_id;
  bool cancelled = false;
  json::Raw values;  // the form values; empty for none

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionId", &AgentInteractionDecisionRequest::session_id),
      json::Field("runId", &AgentInteractionDecisionRequest::run_id),
      json::Field("interactionId", &AgentInteractionDecisionRequest::interaction_id),
      json::Field("actionId", &AgentInteractionDecisionRequest::action_id),
      json::Field("cancelled", &AgentInteractionDecisionRequest::cancelled, json::kOmitEmpty),
      json::Field("values", &AgentInteractionDecisionRequest::values, json::kOmitEmpty));
};

struct AgentPermissionDecisionRequest {
  std::string project_id;  // from the route
  std::string session_id;
  std::string request_id;
  std::string option_id;
  bool cancelled = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionId", &AgentPermissionDecisionRequest::session_id),
      json::Field("requestId", &AgentPermissionDecisionRequest::request_id),
      json::Field("optionId", &AgentPermissionDecisionRequest::option_id, json::kOmitEmpty),
      json::Field("cancelled", &AgentPermissionDecisionRequest::cancelled, json::kOmitEmpty));
};

}  // namespace pluvo::service::agentcontracts
