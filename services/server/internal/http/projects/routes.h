// The project area's own routes: the project list, creation and metadata card on the API
// group, and on the project group the rename, trash, archive, restore and deletion for good,
// the configuration and the brief; and the closed import and export routes.
//
//   handlers.feature_routes.push_back(projects::Routes(projects::NewProjectConfigs(service)));
#pragma once

#include "services/server/internal/http/projects/project_briefs.h"
#include "services/server/internal/http/projects/project_configs.h"
#include "services/server/internal/http/projects/project_transfers.h"
#include "services/server/internal/http/projects/projects.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::projects {

void RegisterRoutes(routes::APIGroups& groups, const Projects& handler);
void RegisterRoutes(routes::APIGroups& groups, const ProjectConfigs& handler);
void RegisterRoutes(routes::APIGroups& groups, const ProjectBriefs& handler);
void RegisterRoutes(routes::APIGroups& groups, const ProjectTransfers& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(Projects handler);
[[nodiscard]] routes::FeatureRoutes Routes(ProjectConfigs handler);
[[nodiscard]] routes::FeatureRoutes Routes(ProjectBriefs handler);
[[nodiscard]] routes::FeatureRoutes Routes(ProjectTransfers handler);

}  // namespace pluvo::http::projects
