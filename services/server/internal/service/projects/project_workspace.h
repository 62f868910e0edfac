// Which workspace the files of a registered project belong to. Workspaces served against
// one database share its registry, but a database-backed project's directory lives in the
// managed projects directory or the trash of the workspace that made it: any other
// workspace leaves it out of its listings and refuses to move, trash or delete it. The
// instances of a hosted deployment read the registry localized below their own directory
// (WorkspaceRepository::LocalizedAt), so to each of them every project is its own; a
// workspace's own SQLite registry reads its projects below where the workspace is now
// (WorkspaceRepository::OwnedByWorkspace), so a copied or moved workspace keeps them.
//
//   if (!ProjectInWorkspace(workspace_dir, row)) continue;             // listing
//   PLUVO_TRY(RequireProjectInWorkspace(workspace_dir, row));          // before a move
#pragma once

#include <string_view>

#include "packages/base/error.h"
#include "services/server/internal/repository/projects/models.h"

namespace pluvo::service::projects {

// The HTTP layer answers it with 409 and the error's text, which names the other workspace.
inline const Error ErrProjectInOtherWorkspace =
    Sentinel("project belongs to another workspace", ErrorKind::kConflict);

// True when every non-blank directory of the row (project, original and trash directory)
// lies within the workspace directory. Legacy projects always pass: reopening registers
// them from anywhere, and they are read-only.
[[nodiscard]] bool ProjectInWorkspace(std::string_view workspace_dir,
                                      const repository::projects::WorkspaceProjectModel& row);

// ErrProjectInOtherWorkspace, as "project <id> belongs to another workspace (<its
// directory>); change it from the server of that workspace", when ProjectInWorkspace is
// false.
[[nodiscard]] Error RequireProjectInWorkspace(
    std::string_view workspace_dir, const repository::projects::WorkspaceProjectModel& row);

// The workspace whose trash holds dir, when that is another workspace than workspace_dir:
// dir lies outside workspace_dir and below <that workspace>/.quorvel-pluvo/trash/projects.
// Empty for every other directory, this workspace's own included.
[[nodiscard]] std::string OtherWorkspaceTrashOwner(std::string_view workspace_dir,
                                                   std::string_view dir);

}  // namespace pluvo::service::projects
