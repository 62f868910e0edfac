// The storage usage service of module http: its categories name the workspace, the
// folders of every registered project, the live runtime directory and the desktop shell's
// update folder.
#include <string>
#include <utility>
#include <vector>

#include "services/server/internal/app/assembly.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/storage/service.h"

namespace pluvo::app {

std::shared_ptr<service::storage::Service> ApplicationAssembly::NewStorageService() const {
  service::storage::Options options{.workspace_root = workspace_paths.root,
                                    .shell_updates_root = config.shell_updates_dir,
                                    .cache_max_bytes = config.cache_max_bytes};
  // The runtime category follows the manager's live directory, which a move changes.
  if (runtime_manager) {
    std::weak_ptr<service::runtimemanager::Manager> manager = runtime_manager;
    options.runtime_root = [manager]() -> std::string {
      std::shared_ptr<service::runtimemanager::Manager> held = manager.lock();
      return held ? held->WorkspacePaths().second : std::string();
    };
  }
  if (std::shared_ptr<repository::projects::WorkspaceRepository> projects =
          workspace_repos.workspace) {
    options.project_roots = [projects, ctx = shutdown_ctx]() -> Result<std::vector<std::string>> {
      PLUVO_ASSIGN_OR_RETURN(auto rows, projects->ListProjectsByStatus(ctx, "all"));
      std::vector<std::string> dirs;
      for (const auto& row : rows) {
        if (!row.project_dir.empty()) dirs.push_back(row.project_dir);
      }
      return dirs;
    };
  }
  return std::make_shared<service::storage::Service>(std::move(options));
}

}  // namespace pluvo::app
