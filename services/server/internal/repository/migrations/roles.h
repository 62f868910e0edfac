// The database roles a migration step is run for, and the gate every step but the last
// passes first: the workspace steps do their work for "workspace" and "combined" (one file
// holding both databases) and nothing for "settings".
//
//   PLUVO_ASSIGN_OR_RETURN(bool runs, migrations::RunsWorkspaceStep(role));
//   if (!runs) return Error();   // a settings database passes unchanged
#pragma once

#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/config/database_config.h"

namespace pluvo::repository::migrations {

inline constexpr std::string_view kRoleWorkspace = config::kDatabaseRoleWorkspace;
inline constexpr std::string_view kRoleSettings = config::kDatabaseRoleSettings;
inline constexpr std::string_view kRoleCombined = config::kDatabaseRoleCombined;

// "unsupported migration role %q".
Error UnsupportedRoleError(std::string_view role);

// True for "workspace" and "combined", false for "settings", an error for any other role.
[[nodiscard]] Result<bool> RunsWorkspaceStep(std::string_view role);

// True for the roles that hold the settings tables ("settings" and "combined"), false for
// "workspace", an error for any other role. The step to 25 is the only one that asks.
[[nodiscard]] Result<bool> HoldsSettingsTables(std::string_view role);

}  // namespace pluvo::repository::migrations
