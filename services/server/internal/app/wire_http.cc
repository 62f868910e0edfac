// Module http: the real router over every route area assembled so far, the web client
// and the no-route answers.
#include <vector>

#include "services/server/internal/app/application.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/http_options.h"
#include "services/server/internal/http/projects/project_briefs.h"
#include "services/server/internal/http/projects/project_configs.h"
#include "services/server/internal/http/projects/project_transfers.h"
#include "services/server/internal/http/projects/projects.h"
#include "services/server/internal/http/projects/service_stores.h"
#include "services/server/internal/http/router/router.h"
#include "services/server/internal/platform/id/id.h"

namespace pluvo::app {

Error Application::WireHTTP(const Context&, const kernel::ModuleContext&) {
  PLUVO_ASSIGN_OR_RETURN(router_,
                         assembly_->AssembleHTTP(static_fs_, [this] { return ReadinessError(); }));
  return assembly_->InitializationError();
}

Result<httpserver::Router> ApplicationAssembly::AssembleHTTP(
    http::system::StaticTree web_client, http::system::ReadinessFunc readiness) {
  http::router::RouterOptions options = HTTPOptions(config);
  options.edition_extensions = config.runtime_extensions;
  options.extension_services.workspace_dir = workspace_paths.root;

  const http::system::HealthIdentity identity = options.health_identity;
  const http::system::PublicMessageFunc public_message = options.health_public_message;
  std::vector<http::router::AreaBuilder> areas = {
      // System.
      [readiness, identity, public_message](http::router::Handlers& handlers) {
        handlers.health = http::system::NewHealth(readiness, identity, public_message);
      },
      // Projects, over the project services of the workspace; the writability guard is
      // the document service's.
      [state = workspace_state](http::router::Handlers& handlers) {
        if (!state || !state->Documents() || !state->Projects()) return;
        std::shared_ptr<service::documents::Service> documents = state->Documents();
        std::shared_ptr<service::projects::ProjectServices> projects = state->Projects();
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
      },
  };
  return http::router::NewRouter(std::move(web_client), areas, options);
}

Error ApplicationAssembly::InitializationError() const {
  // The failures earlier modules recorded without failing themselves; the plug-in host,
  // the runtime extensions and the agent add theirs once they are assembled.
  return Join(std::vector<Error>{service::workspacestate::InitErr(workspace_state.get())});
}

}  // namespace pluvo::app
