// From a configured workspace directory to a checked, canonical WorkspacePaths.
//
//   std::string dir = ResolveWorkspaceDir(flag_value);      // "" gives the default workspace
//   PLUVO_ASSIGN_OR_RETURN(WorkspacePaths paths, ResolveWorkspacePaths(flag_value));
//
// ResolveWorkspacePaths refuses a workspace whose manifest has another schema version,
// and one in which a symbolic link leads a storage location out of the root.
#pragma once

#include <string>
#include <string_view>

#include "packages/base/env.h"
#include "packages/base/result.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::workspacepaths {

// The only workspace manifest version this build reads.
inline constexpr int kWorkspaceSchemaVersion = 2;

// The per-user data directory: the user's configuration directory ($XDG_CONFIG_HOME, else
// ~/.config) joined with "quorvel-pluvo"; else <current dir>/.quorvel-pluvo; else the
// relative ".quorvel-pluvo".
[[nodiscard]] std::string DefaultUserDataDir(const EnvLookup& env = ProcessEnv());

// Absolute and cleaned; never fails. Blank gives <DefaultUserDataDir>/workspace-v2; "~"
// and "~/rest" expand with the home directory when it is known.
[[nodiscard]] std::string ResolveWorkspaceDir(std::string_view configured,
                                              const EnvLookup& env = ProcessEnv());

// Canonicalises the directory, checks its manifest and checks that every storage
// location stays inside it.
[[nodiscard]] Result<WorkspacePaths> ResolveWorkspacePaths(std::string_view configured);

}  // namespace pluvo::service::workspacepaths
