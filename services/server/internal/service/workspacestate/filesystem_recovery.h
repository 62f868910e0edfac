// Registration of project directories that exist below <workspace>/projects but have no
// registry row, run once while the workspace state service is built. A directory is taken
// only with a readable manifest and without an unfinished creation or import; it becomes
// a read-only project (the registry's default storage mode). Nothing on disk is changed.
//
//   PLUVO_ASSIGN_OR_RETURN(int registered, RecoverFilesystemProjects(ctx, dir, registry));
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/projects/workspace_repository.h"

namespace pluvo::service::workspacestate {

// The number of projects registered. Entries that are no directories (links included) and
// directories without a manifest are skipped silently; an unreadable manifest or a pending
// creation or import marker is logged as a warning and skipped. A registry error, or an
// error while looking for a marker, stops the recovery; projects registered before stay.
// A projects directory that is missing recovers nothing; one that cannot be listed gives
// "reading projects directory %s: %w".
[[nodiscard]] Result<int> RecoverFilesystemProjects(
    const Context& ctx, std::string_view workspace_dir,
    const repository::projects::WorkspaceRepository& registry);

}  // namespace pluvo::service::workspacestate
