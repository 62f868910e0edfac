// The title a session gets from its first message, before anyone names it.
//
//   std::string title = sessions::InitialAgentSessionTitle("写一个开场\n细节");  // "写一个开场"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pluvo::service::agentapp::sessions {

inline constexpr size_t kInitialTitleCharacters = 18;

// The first line that is not blank once its runs of white space are single blanks and its
// ends trimmed; longer than 18 code points it keeps the first 18 followed by "…". "" when
// every line is blank.
[[nodiscard]] std::string InitialAgentSessionTitle(std::string_view message);

}  // namespace pluvo::service::agentapp::sessions
