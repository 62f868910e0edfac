/*
 * Supplies the ready-made answers the task store can be given about a project's assets: a shared
 * conflict error, a resolver that finds no catalog, and a predicate that looks up the project's
 * storage mode on each call.
 */
#include "services/server/internal/service/generation/tasks/catalog_services.h"

#include "packages/base/strings.h"
#include "services/server/internal/repository/projects/models.h"

namespace pluvo::service::generation::tasks {

const Error& ErrAssetRequiresLocalMaterialization() {
  // Built once on first use; each caller gets a reference to the same object.
  static const Error err = Sentinel("asset requires local materialization", ErrorKind::kConflict);
  return err;
}

ScopeResolver NoCatalogResolver() {
  return [](const Context& ctx, std::string_view) -> Result<std::shared_ptr<CatalogService>> {
    // An ended context yields its error, so it cannot be mistaken for a project without a catalog.
    if (Error err = ctx.Err()) return err;
    return std::shared_ptr<CatalogService>();
  };
}

DatabaseProjectPredicate DatabaseProjectResolver(
    std::shared_ptr<repository::projects::WorkspaceRepository> workspace) {
  // The lambda owns a share of the repository and keeps it alive as long as the predicate exists.
  return [workspace = std::move(workspace)](const Context& ctx, std::string_view project_id) {
    if (!workspace || strings::TrimSpace(project_id).empty()) return false;
    auto project = workspace->GetProject(ctx, project_id);
    return project.ok() && project->storage_mode == repository::projects::kStorageModeDocumentDB;
  };
}

}  // namespace pluvo::service::generation::tasks
