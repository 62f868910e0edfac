#include "services/server/internal/app/features/storage/module.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/server/internal/http/storage/routes.h"
#include "services/server/internal/http/storage/storage.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/storage/service.h"

namespace pluvo::app::storagemodule {

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  service::storage::Options options{.workspace_root = shared.workspace_paths.root,
                                    .shell_updates_root = shared.config.shell_updates_dir,
                                    .cache_max_bytes = shared.config.cache_max_bytes};
  // The runtime category follows the manager's live directory, which a move changes.
  if (shared.runtime_manager) {
    std::weak_ptr<service::runtimemanager::Manager> manager = shared.runtime_manager;
    options.runtime_root = [manager]() -> std::string {
      std::shared_ptr<service::runtimemanager::Manager> held = manager.lock();
      return held ? held->WorkspacePaths().second : std::string();
    };
  }
  if (std::shared_ptr<repository::projects::WorkspaceRepository> projects =
          shared.workspace_repos.workspace) {
    options.project_roots = [projects,
                             ctx = shared.shutdown_ctx]() -> Result<std::vector<std::string>> {
      PLUVO_ASSIGN_OR_RETURN(auto rows, projects->ListProjectsByStatus(ctx, "all"));
      std::vector<std::string> dirs;
      for (const auto& row : rows) {
        if (!row.project_dir.empty()) dirs.push_back(row.project_dir);
      }
      return dirs;
    };
  }
  auto storage = std::make_shared<service::storage::Service>(std::move(options));
  return Feature{.routes =
                     [storage](http::router::Handlers& handlers) {
                       handlers.feature_routes.push_back(
                           http::storage::Routes(http::storage::NewStorage(storage)));
                     },
                 .loop = [storage](const Context& ctx) { storage->Run(ctx); }};
}

}  // namespace pluvo::app::storagemodule
