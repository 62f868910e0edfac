/*
 * Wires the project area over the workspace state: the write check, the project, configuration and
 * brief handlers with their stores, and the transfer handlers. It is all or nothing, because a
 * state without documents or projects leaves the bag as it was.
 */
#include <string_view>

#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/projects/project_briefs.h"
#include "services/server/internal/http/projects/project_configs.h"
#include "services/server/internal/http/projects/project_transfers.h"
#include "services/server/internal/http/projects/projects.h"
#include "services/server/internal/http/projects/service_stores.h"
#include "services/server/internal/platform/id/id.h"

namespace pluvo::app {

http::router::AreaBuilder ProjectRouteArea(
    std::shared_ptr<service::workspacestate::Service> state) {
  return [state = std::move(state)](http::router::Handlers& handlers) {
    // The state pointer has to be tested first, since the other two tests call through it.
    if (!state || !state->Documents() || !state->Projects()) return;
    std::shared_ptr<service::documents::Service> documents = state->Documents();
    std::shared_ptr<service::projects::ProjectServices> projects = state->Projects();
    // Holds the document service by value because the check is called after this builder has
    // returned. It runs under the background context, so cancelling a request does not stop it.
    handlers.require_project_writable = [documents](std::string_view project_id) {
      return documents->RequireProjectWritable(Context::Background(), project_id);
    };
    handlers.projects = http::projects::NewProjects(
        http::projects::NewServiceProjectStore(projects->Lifecycle(), projects->Metadata()),
        [](std::string_view prefix) { return platform::id::RandomID(prefix); });
    handlers.project_configs = http::projects::NewProjectConfigs(
        http::projects::NewServiceProjectConfigStore(projects->Config()));
    // Announcing the brief to agents arrives with the agent event facade.
    handlers.project_briefs = http::projects::NewProjectBriefs(
        http::projects::NewServiceProjectBriefStore(projects->Brief()), nullptr);
    handlers.project_transfers = http::projects::NewProjectTransfers();
  };
}

}  // namespace pluvo::app
