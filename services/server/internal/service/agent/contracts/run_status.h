// How the chat view and the session service show a run's status.
//
//   std::string shown = contracts::NormalizeRunStatus(run.status);   // "" -> "completed"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::service::agent::contracts {

// Trimmed; a blank status is "completed".
[[nodiscard]] std::string NormalizeRunStatus(std::string_view status);

}  // namespace pluvo::service::agent::contracts
