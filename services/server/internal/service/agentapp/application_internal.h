// Helpers the agent application's files share; not for other callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packages/agent/identifier.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/message_request.h"

namespace pluvo::service::agentapp::internal {

// The cleaned project id, "" for the account-wide scope ("global" included).
std::string CleanProject(std::string_view raw);
// "global" for the account-wide scope.
pluvo::agent::ProjectID CoordinatorProject(std::string_view cleaned);
// "" in place of "global".
std::string UIProject(const pluvo::agent::ProjectID& project);

// The receipt payload: the request's JSON keys in their order, empty optional keys left
// out and display metadata objects with sorted keys, so one request gives one text.
Result<std::string> EncodeMessagePayload(const agentcontracts::AgentMessageRequest& request);
Result<agentcontracts::AgentMessageRequest> DecodeMessagePayload(std::string_view payload);

// The metadata of a steering input's user message: the display metadata when it counts,
// with "deliveryMode" set to "steer"; for one its run ended without taking in,
// "deliveryStatus" is "notDelivered" as well.
inline constexpr std::string_view kDeliveryStatusKey = "deliveryStatus";
inline constexpr std::string_view kNotDelivered = "notDelivered";
std::optional<json::Raw> SteerMetadata(
    const std::optional<agentcontracts::DisplayMetadata>& metadata, bool taken = true);

}  // namespace pluvo::service::agentapp::internal
