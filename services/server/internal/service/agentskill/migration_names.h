// The directory MigrateLegacySkills (service.h) copies the legacy skills into before it
// renames the copy into place: ".skills-migration-" and the six letters or digits mkdtemp
// draws, in the pi home. A kill during the copy leaves it, and the owner of the pi home
// removes it at its next start.
#pragma once

#include <string_view>

namespace pluvo::service::agentskill {

inline constexpr std::string_view kMigrationTempPrefix = ".skills-migration-";

}  // namespace pluvo::service::agentskill
