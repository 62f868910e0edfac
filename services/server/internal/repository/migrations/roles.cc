/*
 * Sorts a role into yes, no or error, so that an unknown or empty role stops the caller with a
 * message instead of passing as a plain no; "combined" gets a yes from both questions.
 */
#include "services/server/internal/repository/migrations/roles.h"

#include "packages/base/format.h"

namespace pluvo::repository::migrations {

Error UnsupportedRoleError(std::string_view role) {
  return Errorf("unsupported migration role %q", role);
}

Result<bool> RunsWorkspaceStep(std::string_view role) {
  if (role == kRoleWorkspace || role == kRoleCombined) return true;
  if (role == kRoleSettings) return false;
  return UnsupportedRoleError(role);
}

Result<bool> HoldsSettingsTables(std::string_view role) {
  if (role == kRoleSettings || role == kRoleCombined) return true;
  if (role == kRoleWorkspace) return false;
  return UnsupportedRoleError(role);
}

}  // namespace pluvo::repository::migrations
