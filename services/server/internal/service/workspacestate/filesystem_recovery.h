// Start-up recovery of the project directories, run once while the workspace state
// service is built, before any request: directories below <workspace>/projects that have
// no registry row are registered, what a killed process left behind is cleared up, and
// manifests are brought back in line with the registry.
//
// A directory is registered only with a readable manifest and without an unfinished
// creation or import; it becomes a read-only project (the registry's default storage
// mode), and nothing on disk is changed for it. The registry is read first: a directory it
// holds as a read-only project is left as it is, unread, since it was registered from what
// it holds and this server writes nothing into it. Every other directory is read once, and
// its manifest once, side by side with the others; the decisions are then taken one
// directory after the other in name order, so their outcome never depends on timing.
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
// "reading projects directory %s: %w". Besides:
// - a directory whose creation carried no operation id (an empty create-pending marker)
//   and that no registry row claims is removed ("uncommitted project creation rolled
//   back"); when its database project is registered, only the leftover marker goes. A
//   marker holding an operation's digest stays for that operation's retry;
// - stray ".quorvel-write-*" files older than the process (see stray_write_files.h) are
//   removed from the workspace directory, its metadata, configuration, database and
//   operation-record directories and every project directory that is read ("stray temporary
//   files removed" with the count);
// - the manifest of a database project outside the trash whose name or description differ
//   from its registry row is rewritten with the row's ("project manifest repaired from the
//   registry"), wherever the project directory is.
// Clearing up never stops the recovery: what cannot be removed or rewritten is logged.
[[nodiscard]] Result<int> RecoverFilesystemProjects(
    const Context& ctx, std::string_view workspace_dir,
    const repository::projects::WorkspaceRepository& registry);

}  // namespace pluvo::service::workspacestate
