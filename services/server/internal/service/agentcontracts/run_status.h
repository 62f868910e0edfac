// How the chat view and the session service show a run's status.
//
//   std::string shown = agentcontracts::NormalizeRunStatus(run.status);   // "" -> "completed"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::service::agentcontracts {

// Trimmed; a blank status is "completed".
[[nodiscard]] std::string NormalizeRunStatus(std::string_view status);

}  // namespace pluvo::service::agentcontracts
