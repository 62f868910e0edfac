/*
 * Builds the function that fills in the router's project guards and appends the project route
 * groups. Nothing is read from the workspace until that function runs; it then takes the document
 * service for the guards and the project services for the handlers. Start only picks the three
 * values it needs from the shared context.
 */
#include "services/server/internal/app/features/projects/module.h"

#include <memory>
#include <string_view>
#include <utility>

#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/agentroutes/api.h"
#include "services/server/internal/http/projects/project_briefs.h"
#include "services/server/internal/http/projects/project_configs.h"
#include "services/server/internal/http/projects/project_transfers.h"
#include "services/server/internal/http/projects/projects.h"
#include "services/server/internal/http/projects/routes.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/projects/brief_service.h"
#include "services/server/internal/service/projects/config_service.h"
#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/projects/metadata_operations.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::projectsmodule {

http::router::AreaBuilder Routes(std::shared_ptr<service::workspacestate::Service> state,
                                 std::shared_ptr<const http::agentroutes::API> api, bool web_mode) {
  return [state = std::move(state), api = std::move(api),
          web_mode](http::router::Handlers& handlers) {
    // All or nothing: when one of the three is null, neither the guards nor the routes are
    // touched, so the lines below use the services without further checks.
    if (!state || !state->Documents() || !state->Projects()) return;
    std::shared_ptr<service::documents::Service> documents = state->Documents();
    std::shared_ptr<service::projects::ProjectServices> projects = state->Projects();
    // The guard is given a project ID and no request context, so the check runs under a background
    // context and does not follow the request's own.
    handlers.require_project_writable = [documents](std::string_view project_id) {
      return documents->RequireProjectWritable(Context::Background(), project_id);
    };
    handlers.require_account_project = [documents](std::string_view account_id,
                                                   std::string_view project_id) -> Error {
      Error err = documents->RequireAccountProject(Context::Background(), account_id, project_id);
      // The account check answers an outage as such, not as a failed authorisation.
      if (err && repository::IsDatabaseUnavailable(err)) {
        // Both errors go into the answer, the unavailable-database error first and the cause after
        // it, so a caller can tell an outage from a refusal.
        return Errorf("%w: %w", domain::ErrDatabaseUnavailable, err);
      }
      // Success leaves here as well, as an empty error.
      return err;
    };
    // The handlers get shared objects built from what projects returns, because they stay in use
    // after this function and its local variables are gone.
    http::projects::Projects project_handlers = http::projects::NewProjects(
        std::make_shared<service::projects::LifecycleService>(projects->Lifecycle()),
        std::make_shared<service::projects::ProjectMetadataOperations>(projects->Metadata()),
        [](std::string_view prefix) { return platform::id::RandomID(prefix); });
    std::vector<http::routes::FeatureRoutes>& routes = handlers.feature_routes;
    routes.push_back(http::projects::Routes(web_mode ? project_handlers.WithoutServerPaths()
                                                     : project_handlers));
    routes.push_back(http::projects::Routes(http::projects::NewProjectConfigs(
        std::make_shared<service::projects::ProjectConfigService>(projects->Config()))));
    // A saved brief reaches the project's agents as an event on its session streams.
    http::projects::ProjectBriefPublisher publish;
    // Without an agent facade publish stays an empty function and is still handed to the brief
    // handlers, so the brief routes exist either way.
    if (api) {
      publish = [api](std::string_view project_id, const service::projects::ProjectBrief& brief) {
        api->PublishProjectBriefUpdated(project_id, brief);
      };
    }
    routes.push_back(http::projects::Routes(http::projects::NewProjectBriefs(
        std::make_shared<service::projects::ProjectBriefService>(projects->Brief()),
        std::move(publish))));
    // Takes no service at all, unlike the groups above.
    routes.push_back(http::projects::Routes(http::projects::NewProjectTransfers()));
  };
}

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  return Feature{.routes =
                     Routes(shared.workspace_state, shared.agent_api, shared.config.web_mode)};
}

}  // namespace pluvo::app::projectsmodule
