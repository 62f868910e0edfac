// The workflows feature's own routes on the API group: canvases with their task links under
// /api/v1/workflow-documents, and the flow catalogue, flow snapshots and flow runs. None
// carries a project id in its path, so the read-only guard leaves them to the services'
// project write guard.
//
//   handlers.feature_routes.push_back(workflow::Routes(workflow::NewWorkflowDocuments(canvases)));
//   handlers.feature_routes.push_back(workflow::Routes(workflow::NewFlows(catalog, runs, scopes)));
#pragma once

#include "services/server/internal/http/routes/api_groups.h"
#include "services/server/internal/http/workflow/workflow.h"

namespace pluvo::http::workflow {

void RegisterRoutes(routes::APIGroups& groups, const WorkflowDocuments& handler);
void RegisterRoutes(routes::APIGroups& groups, const Flows& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(WorkflowDocuments handler);
[[nodiscard]] routes::FeatureRoutes Routes(Flows handler);

}  // namespace pluvo::http::workflow
