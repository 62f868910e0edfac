/*
 * Tells whether an event counts as guaranteed: eight listed types do, and so does a runtime event
 * carrying a permission request.
 */
#include "services/server/internal/service/events/agent_event.h"

#include <array>

#include "packages/base/strings.h"

namespace pluvo::service::events {

bool IsGuaranteedAgentEventPayload(const AgentEvent& event) {
  // These types are compared exactly, whereas the runtime type and kind below are trimmed first,
  // so padding does not hide a permission request.
  static constexpr std::array<std::string_view, 8> kAlwaysKept = {
      kTypeAgentUI,          kTypeRunFailed,
      kTypeRunCancelled,     kTypeRunCompleted,
      kTypePatchProposed,    kTypeProjectBriefUpdated,
      kTypeMessageCompleted, kTypeDocumentSelectionSet,
  };
  for (std::string_view type : kAlwaysKept) {
    if (event.type == type) return true;
  }
  // Permission requests wait for the user: losing one would stall the run.
  return strings::TrimSpace(event.type) == kTypeRuntime && event.runtime.has_value() &&
         strings::TrimSpace(event.runtime->kind) == kRuntimeKindPermissionRequest;
}

}  // namespace pluvo::service::events
