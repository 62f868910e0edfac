// The create-pending marker <project>/.quorvel-pluvo/project-create-pending: present from
// before a new project's directory is laid out until its registry row exists. Start-up
// recovery never registers a directory that carries it (so a creation that failed midway
// never turns into a read-only legacy project), and CreateDatabaseProjectLayout accepts
// such a directory although it already holds files, so the creation can be finished.
//
//   PLUVO_TRY(projects::WriteProjectCreatePendingMarker(dir, request_digest));
//   ... lay out, register ...
//   PLUVO_TRY(projects::RemoveProjectCreatePendingMarker(dir));
//
// ProjectImportPendingMarkerExists looks the import-pending marker (kImportPendingMarker) up
// the same way.
#pragma once

#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::projects {

// Writes content (no line end added) atomically with mode 0600, creating the metadata
// directory with mode 0700; project_dir must exist. Links inside it are refused.
[[nodiscard]] Error WriteProjectCreatePendingMarker(std::string_view project_dir,
                                                    std::string_view content);

// A missing marker or project directory is no error.
[[nodiscard]] Error RemoveProjectCreatePendingMarker(std::string_view project_dir);

// Both look the marker up below project_dir without following links; a missing project
// directory answers false.
[[nodiscard]] Result<bool> ProjectCreatePendingMarkerExists(std::string_view project_dir);
[[nodiscard]] Result<bool> ProjectImportPendingMarkerExists(std::string_view project_dir);

}  // namespace pluvo::service::projects
