// The workspace's project trash: a project directory moves to
// <workspace>/.quorvel-pluvo/trash/projects/<UTC timestamp>-<id>-<safe name> and comes back
// to where it was, or beside it when that place has been taken meanwhile. Both moves go
// through MoveDirectory, so they work across file systems too. The callers hold the
// service lock around every move.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string trashed,
//       projects::MoveToTrash(workspace_dir, project_dir, id, name, now));
//   PLUVO_ASSIGN_OR_RETURN(std::string back,
//       projects::RestoreFromTrash(trashed, project_dir, now));   // project_dir if free
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::service::projects {

// Moves the project directory into the trash and gives the directory it now has there.
// trash_time is RFC 3339 text; text that does not parse stands for the current time.
[[nodiscard]] Result<std::string> MoveToTrash(std::string_view workspace_dir,
                                              std::string_view project_dir,
                                              std::string_view project_id,
                                              std::string_view project_name,
                                              std::string_view trash_time);

// Moves a trashed directory back to original_dir when nothing is there, else to the free
// sibling "<original>-restored-<restore timestamp>", and gives the directory used.
[[nodiscard]] Result<std::string> RestoreFromTrash(std::string_view trash_dir,
                                                   std::string_view original_dir,
                                                   std::string_view restore_time);

namespace internal {

// The trash name's timestamp: 20250314T093015Z for 2025-03-14 09:30:15 UTC.
[[nodiscard]] std::string CompactTrashTimestamp(std::string_view rfc3339);

// Letters and decimal digits of every script, "-" and "." kept; each run of other
// characters one "_"; "_", "." and "-" trimmed at both ends; at most 80 bytes, never
// cutting a character; "project" when nothing is left.
[[nodiscard]] std::string SafeTrashProjectName(std::string_view name);

// The resolved path when nothing exists there, else the first free "<path without
// extension>-<n><extension>" for n = 2, 3, ...
[[nodiscard]] Result<std::string> UniqueFilesystemPath(std::string_view path);

}  // namespace internal
}  // namespace pluvo::service::projects
