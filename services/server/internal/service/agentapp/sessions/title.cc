#include "services/server/internal/service/agentapp/sessions/title.h"

#include <vector>

#include "packages/base/strings.h"

namespace pluvo::service::agentapp::sessions {

std::string InitialAgentSessionTitle(std::string_view message) {
  for (const std::string& line : strings::Split(message, "\n")) {
    const std::string collapsed = strings::JoinStrings(strings::Fields(line), " ");
    if (collapsed.empty()) continue;
    size_t chars = 0;
    for (size_t i = 0; i < collapsed.size(); ++i) {
      // A code point starts at every byte that is not a continuation byte.
      if ((static_cast<unsigned char>(collapsed[i]) & 0xC0) != 0x80 &&
          chars++ == kInitialTitleCharacters) {
        return collapsed.substr(0, i) + "…";
      }
    }
    return collapsed;
  }
  return "";
}

}  // namespace pluvo::service::agentapp::sessions
