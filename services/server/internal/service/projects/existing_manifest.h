// ReadExistingManifest: the manifest of a directory that is about to be reopened as a
// project, accepted only from a complete project directory: a regular project.media.json
// beside real `work` and `library` directories, none of them a symbolic link. Every
// access goes through the confined handle, so nothing outside the directory is read.
//
//   PLUVO_ASSIGN_OR_RETURN(ConfinedRoot dir, ConfinedRoot::Open(chosen_dir));
//   PLUVO_ASSIGN_OR_RETURN(ProjectManifestFile m, projects::ReadExistingManifest(dir));
#pragma once

#include "packages/base/confined_root.h"
#include "packages/base/result.h"
#include "services/server/internal/service/projects/manifest.h"

namespace pluvo::service::projects {

// "checking complete project <entry>: %w" when an entry cannot be examined;
// domain::ErrInvalidCatalogData for a link, a wrong entry type, an id that is no valid
// catalog id or a blank name; domain::ErrUnsupportedCatalogVersion for a schema version
// other than 2; read and decode errors as they are.
[[nodiscard]] Result<ProjectManifestFile> ReadExistingManifest(const ConfinedRoot& dir);

}  // namespace pluvo::service::projects
