// The time text of a project write, taken from the registry's clock: the same instant goes
// into the row, the manifest or brief beside it, and the answer, so a later read of any of
// them shows the identical text (PostgreSQL keeps whole microseconds, SQLite nanoseconds).
//
//   const std::string now = RegistryNowText(*registry_);
//   PLUVO_ASSIGN_OR_RETURN(bool changed, registry_->ArchiveProject(ctx, id, now));
#pragma once

#include <string>

#include "services/server/internal/repository/projects/workspace_repository.h"

namespace pluvo::service::projects {

// UTC RFC 3339 with up to nine fraction digits, trailing zeros dropped.
[[nodiscard]] std::string RegistryNowText(
    const repository::projects::WorkspaceRepository& registry);

}  // namespace pluvo::service::projects
