// The failure of loading the agent's model list from the online service, with the text
// shown to the user for each reason.
//
//   return domain::NewAgentModelCatalogError("timeout", 0);
//   if (auto* e = As<domain::AgentModelCatalogError>(err)) reason = "agent.models." + e->reason;
#pragma once

#include <string>

#include "packages/base/error.h"

namespace pluvo::domain {

struct AgentModelCatalogError {
  // "empty", "invalid", "timeout", "endpoint", "upstream", "forbidden", "unauthorized",
  // "authorization", "benefit_source_required"; anything else reads as a connection
  // failure (the model client also uses "connection").
  std::string reason;
  // The HTTP status of the service's answer when there was one, else 0.
  int upstream_status = 0;

  // The user-facing text for the reason.
  std::string Error() const;
};

// An error whose text is AgentModelCatalogError::Error() and which carries the value.
[[nodiscard]] pluvo::Error NewAgentModelCatalogError(std::string reason, int upstream_status);

}  // namespace pluvo::domain
