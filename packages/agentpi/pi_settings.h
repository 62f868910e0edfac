// The name under which ApplyRetrySettings (config.h) writes pi's "settings.json" before it
// renames it into place: ".settings-", the six letters or digits mkstemps draws, ".json". A
// kill between the two leaves such a file, which the owner of the agent directory removes
// at its next start.
#pragma once

#include <string_view>

namespace pluvo::agentpi {

inline constexpr std::string_view kSettingsTempPrefix = ".settings-";
inline constexpr std::string_view kSettingsTempSuffix = ".json";

}  // namespace pluvo::agentpi
