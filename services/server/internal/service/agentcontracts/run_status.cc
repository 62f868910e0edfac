/*
 * Trims a run status and puts "completed" in place of an empty rest, so callers never receive an
 * empty status.
 */
#include "services/server/internal/service/agentcontracts/run_status.h"

#include "packages/base/strings.h"

namespace pluvo::service::agentcontracts {

std::string NormalizeRunStatus(std::string_view status) {
  std::string_view trimmed = strings::TrimSpace(status);
  return trimmed.empty() ? std::string("completed") : std::string(trimmed);
}

}  // namespace pluvo::service::agentcontracts
